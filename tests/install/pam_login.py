"""Authenticates a user with a password through a PAM service; prints pam_authenticate's and
pam_acct_mgmt's results. Meant to run under pam_wrapper, with the service folder it names.

Usage: pam_login.py <service> <user> <password>
"""
import ctypes
import ctypes.util
import sys

PAM_PROMPT_ECHO_OFF = 1
PAM_PROMPT_ECHO_ON = 2


class PamMessage(ctypes.Structure):
    _fields_ = [("msg_style", ctypes.c_int), ("msg", ctypes.c_char_p)]


class PamResponse(ctypes.Structure):
    _fields_ = [("resp", ctypes.c_void_p), ("resp_retcode", ctypes.c_int)]


CONVERSE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.POINTER(PamMessage)),
                            ctypes.POINTER(ctypes.POINTER(PamResponse)), ctypes.c_void_p)


class PamConv(ctypes.Structure):
    _fields_ = [("conv", CONVERSE), ("appdata_ptr", ctypes.c_void_p)]


def main(service, user, password):
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    libc.calloc.restype = ctypes.c_void_p
    libc.strdup.restype = ctypes.c_void_p
    libc.strdup.argtypes = [ctypes.c_char_p]
    # Through the global namespace, so that a preloaded pam_wrapper answers and not libpam itself.
    ctypes.CDLL(ctypes.util.find_library("pam"), mode=ctypes.RTLD_GLOBAL)
    pam = ctypes.CDLL(None)

    def converse(count, messages, responses, _):
        # PAM frees the replies: they must come from malloc.
        replies = libc.calloc(count, ctypes.sizeof(PamResponse))
        array = ctypes.cast(replies, ctypes.POINTER(PamResponse))
        for i in range(count):
            if messages[i].contents.msg_style in (PAM_PROMPT_ECHO_OFF, PAM_PROMPT_ECHO_ON):
                array[i].resp = libc.strdup(password.encode())
        responses[0] = array
        return 0

    callback = CONVERSE(converse)
    conversation = PamConv(callback, None)
    handle = ctypes.c_void_p()
    status = pam.pam_start(service.encode(), user.encode(), ctypes.byref(conversation),
                           ctypes.byref(handle))
    if status != 0:
        print(f"start {status}")
        return
    authenticated = pam.pam_authenticate(handle, 0)
    account = pam.pam_acct_mgmt(handle, 0) if authenticated == 0 else -1
    pam.pam_end(handle, authenticated)
    print(f"auth {authenticated} account {account}")


if __name__ == "__main__":
    main(*sys.argv[1:4])
