#include "server/auth/sign_in_page.h"

namespace kivo {

namespace {

constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

constexpr const char* kPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kivo Notes sync</title>
<link rel="stylesheet" href="/auth/sign-in.css">
<script src="/auth/sign-in.js" defer></script>
</head>
<body>
<main>
<h1 id="title">Kivo Notes sync</h1>
<p id="status">Reading the sign-in…</p>
<button id="action" type="button" hidden></button>
<section id="code-section" hidden>
<p>A new computer without a passkey for this server: on a computer that is signed in, choose
"Add a Passkey for Another Computer" in Kivo Notes, then type the code it shows.</p>
<label for="passkey-code">Code from your other computer</label>
<input id="passkey-code" autocomplete="one-time-code" spellcheck="false">
<button id="use-code" type="button">Use Code</button>
</section>
<p><a id="continue" hidden>Open Kivo Notes</a></p>
</main>
</body>
</html>
)";

constexpr const char* kStyle = R"(body {
  font: 16px/1.5 system-ui, sans-serif;
  margin: 0;
  display: flex;
  justify-content: center;
}
main {
  max-width: 32em;
  margin: 4em 1em;
}
button, input {
  font: inherit;
  padding: 0.5em 1.2em;
}
section {
  margin-top: 2em;
}
input {
  display: block;
  margin: 0.5em 0;
  letter-spacing: 0.1em;
}
)";

constexpr const char* kScript = R"('use strict';
(() => {
  const title = document.getElementById('title');
  const status = document.getElementById('status');
  const action = document.getElementById('action');
  const link = document.getElementById('continue');
  const codeSection = document.getElementById('code-section');
  const codeField = document.getElementById('passkey-code');
  const useCode = document.getElementById('use-code');
  const flow = new URLSearchParams(location.search).get('flow') || '';

  const decode = (text) => {
    const base64 = text.replace(/-/g, '+').replace(/_/g, '/');
    return Uint8Array.from(atob(base64 + '='.repeat((4 - base64.length % 4) % 4)),
                           (c) => c.charCodeAt(0));
  };
  const encode = (buffer) => btoa(String.fromCharCode(...new Uint8Array(buffer)))
      .replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

  const messages = {
    flow_not_found: 'There is no sign-in with this link. Start it again in Kivo Notes.',
    flow_expired: 'This sign-in has expired. Start it again in Kivo Notes.',
    flow_used: 'This sign-in is already done. Start a new one in Kivo Notes.',
    registration_closed: 'This server takes no new accounts.',
    passkey_refused: 'The passkey was not accepted.',
    passkey_exists: 'This passkey belongs to an account already.',
    rate_limited: 'Too many attempts. Wait a while, then start again in Kivo Notes.',
    code_refused: 'That code is not right, or it has ended. Make a new one on your signed-in ' +
        'computer.',
  };

  async function post(path, body) {
    const response = await fetch(path, {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(body),
      credentials: 'omit',
      cache: 'no-store',
    });
    const answer = await response.json().catch(() => ({}));
    if (!response.ok) throw new Error(answer.error || 'http_error');
    return answer;
  }

  function fail(error) {
    status.textContent = messages[error.message] ||
        (error.name === 'NotAllowedError' ? 'The passkey request was cancelled or timed out.'
                                          : 'The sign-in did not succeed.');
    status.dataset.error = error.message || error.name;
    action.disabled = false;
    useCode.disabled = false;
  }

  function finish(answer) {
    action.hidden = true;
    codeSection.hidden = true;
    status.textContent = 'Done. Kivo Notes takes it from here.';
    link.href = answer.link;
    link.hidden = false;
    location.href = answer.link;
  }

  async function create(options) {
    const credential = await navigator.credentials.create({publicKey: {
      challenge: decode(options.challenge),
      rp: {id: options.rpId, name: options.rpName},
      user: {id: decode(options.userId), name: options.userName, displayName: options.userName},
      pubKeyCredParams: options.algorithms.map((alg) => ({type: 'public-key', alg})),
      // A passkey the authenticator keeps itself: it names its account at sign-in.
      authenticatorSelection: {residentKey: 'required', requireResidentKey: true,
                               userVerification: 'required'},
      attestation: 'none',
      timeout: 120000,
    }});
    return post('/auth/passkey/register', {
      flow,
      clientDataJSON: encode(credential.response.clientDataJSON),
      attestationObject: encode(credential.response.attestationObject),
    });
  }

  async function assert(options) {
    const credential = await navigator.credentials.get({publicKey: {
      challenge: decode(options.challenge),
      rpId: options.rpId,
      allowCredentials: options.credentials.map((id) => ({type: 'public-key', id: decode(id)})),
      userVerification: 'required',
      timeout: 120000,
    }});
    return post('/auth/passkey/assert', {
      flow,
      credentialId: encode(credential.rawId),
      ...(credential.response.userHandle ? {userHandle: encode(credential.response.userHandle)}
                                         : {}),
      clientDataJSON: encode(credential.response.clientDataJSON),
      authenticatorData: encode(credential.response.authenticatorData),
      signature: encode(credential.response.signature),
    });
  }

  async function start() {
    const options = await post('/auth/passkey/options', {flow});
    const register = options.ceremony === 'register';
    title.textContent = register ? 'Create your Kivo Notes sync account'
                                 : 'Sign in to Kivo Notes sync';
    status.textContent = register
        ? 'Create a passkey for this server. It signs in this computer; to sign in another, '
          + 'press \u201CAdd a Passkey for Another Computer\u201D in Kivo Notes once signed in here.'
        : 'Use your passkey for this server.';
    action.textContent = register ? 'Create Passkey' : 'Sign In with Passkey';
    action.hidden = false;
    action.addEventListener('click', async () => {
      action.disabled = true;
      try {
        finish(await (register ? create(options) : assert(options)));
      } catch (error) {
        fail(error);
      }
    });
    if (register) return;
    // The code of a signed-in computer lets this browser make its own passkey for the account.
    codeSection.hidden = false;
    useCode.addEventListener('click', async () => {
      useCode.disabled = true;
      try {
        const created = await post('/auth/passkey/code', {flow, code: codeField.value});
        action.hidden = true;
        status.textContent = 'Create a passkey for this computer.';
        finish(await create(created));
      } catch (error) {
        fail(error);
      }
    });
  }

  if (!window.PublicKeyCredential) {
    status.textContent = 'This browser has no passkeys. Open the link in a browser that has.';
  } else {
    start().catch(fail);
  }
})();
)";

ServiceAnswer fixed(const char* body, const char* type) {
  ServiceAnswer answer;
  answer.body = body;
  answer.contentType = type;
  answer.headers = {{"Content-Security-Policy", kPolicy},
                    {"Cache-Control", "no-store"},
                    {"X-Content-Type-Options", "nosniff"},
                    {"Referrer-Policy", "no-referrer"},
                    {"X-Frame-Options", "DENY"}};
  return answer;
}

}  // namespace

std::vector<SignInPage> signInPages() {
  return {{"/auth", fixed(kPage, "text/html; charset=utf-8")},
          {"/auth/sign-in.js", fixed(kScript, "text/javascript; charset=utf-8")},
          {"/auth/sign-in.css", fixed(kStyle, "text/css; charset=utf-8")}};
}

}  // namespace kivo
