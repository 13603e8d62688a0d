#!/usr/bin/env python3
"""Copies the sources and CMake files the layers check reads, then plants one wrong include or
declaration at a time and expects scripts/check_layers to fail naming it."""
import pathlib
import shutil
import subprocess
import sys
import tempfile

source = pathlib.Path(sys.argv[1])
# Only the cases whose description holds this text, when given.
only = sys.argv[2] if len(sys.argv) > 2 else ""
failures = []


def copy_tree(target):
    for top in ("core", "automation", "app", "voice", "server"):
        for path in (source / top).rglob("*"):
            if path.is_file() and (path.suffix in (".h", ".cpp") or path.name == "CMakeLists.txt"):
                copy = target / path.relative_to(source)
                copy.parent.mkdir(parents=True, exist_ok=True)
                shutil.copyfile(path, copy)
    (target / "scripts").mkdir()
    shutil.copyfile(source / "scripts" / "check_layers", target / "scripts" / "check_layers")


def run(tree):
    done = subprocess.run([sys.executable, str(tree / "scripts" / "check_layers"), str(tree)],
                          capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def plant_include(file, header):
    def plant(tree):
        path = tree / file
        path.write_text(f'#include "{header}"\n' + path.read_text())
    return plant


def new_folder(name):
    def plant(tree):
        (tree / "app" / name).mkdir()
        (tree / "app" / name / "loose.cpp").write_text("// not declared\n")
    return plant


def edit_cmake(old, new, top="app"):
    def plant(tree):
        listfile = tree / top / "CMakeLists.txt"
        text = listfile.read_text()
        assert old in text, old
        listfile.write_text(text.replace(old, new, 1))
    return plant


# (what is planted, the change, a text the check's report must hold)
cases = [
    ("a model of app/ includes the shell", plant_include("app/library/library_model.cpp",
                                                         "shell/app_model.h"),
     'library includes "shell/app_model.h": library does not link shell'),
    ("a low layer includes a sibling it does not link",
     plant_include("app/notelist/note_list_view.cpp", "privacyui/privacy_style.h"),
     'notelist includes "privacyui/privacy_style.h": notelist does not link privacyui'),
    ("the main window includes the application model above it",
     plant_include("app/mainwindow/main_window.cpp", "appmodel/app_model.h"),
     'mainwindow includes "appmodel/app_model.h": mainwindow does not link appmodel'),
    ("the environment includes a view", plant_include("app/environment/app_environment.cpp",
                                                      "editorhost/editor_web_view.h"),
     "environment does not link editorhost"),
    ("core includes app/", plant_include("core/store/note_store.cpp", "library/library_model.h"),
     "app sits above core"),
    ("automation includes app/", plant_include("automation/service/automation_service.cpp",
                                               "shell/app_model.h"),
     "app sits above automation"),
    ("voice includes app/", plant_include("voice/voice_capture.cpp", "environment/app_environment.h"),
     "voice sits below app"),
    ("a folder of app/ that is no layer", new_folder("drafts"),
     "app/drafts/ is no layer"),
    ("a folder of app/ named as one of core/", new_folder("search"),
     "app/search/ and core/search/ share a name"),
    ("the server takes the store from core", plant_include("server/routes/sync_routes.cpp",
                                                           "store/note_store.h"),
     "the server takes only crypto, foundation, syncwire from core"),
    ("a server layer includes one above it", plant_include("server/storage/server_store.cpp",
                                                           "server/routes/sessions.h"),
     "storage does not link routes"),
    ("core includes the server", plant_include("core/sync/sync_queue.cpp",
                                               "server/storage/server_store.h"),
     "server sits above core"),
    ("a layer links one declared above it", edit_cmake("kivo_app_layer(library LINKS environment)",
                                                       "kivo_app_layer(library LINKS environment notelist)"),
     "library links notelist, which is not a lower layer"),
    ("a server library sets a Boost.Asio macro of its own",
     edit_cmake("target_link_libraries(kivo_server_http PUBLIC kivo_server_asio)",
                "target_link_libraries(kivo_server_http PUBLIC kivo_server_asio)\n"
                "target_compile_definitions(kivo_server_http PUBLIC BOOST_ASIO_NO_DEPRECATED)",
                "server"),
     "target_compile_definitions(kivo_server_http ...) sets a Boost macro"),
    ("a server layer includes Boost.Asio without its shared macros",
     edit_cmake("target_link_libraries(kivo_server_blobs PUBLIC kivo_server_asio)", "", "server"),
     "blobs includes Boost.Asio but does not link kivo_server_asio"),
]
cases = [case for case in cases if only in case[0]]

with tempfile.TemporaryDirectory() as temp:
    clean = pathlib.Path(temp) / "clean"
    copy_tree(clean)
    code, report = run(clean)
    if code != 0:
        failures.append(f"the unchanged copy fails:\n{report}")
    for what, plant, expected in cases:
        tree = pathlib.Path(temp) / "planted"
        shutil.copytree(clean, tree)
        plant(tree)
        code, report = run(tree)
        if code == 0:
            failures.append(f"{what}: the check passes")
        elif expected not in report:
            failures.append(f"{what}: the report lacks {expected!r}:\n{report}")
        shutil.rmtree(tree)

for failure in failures:
    print("FAIL " + failure)
print(f"{len(cases)} planted cases, {len(failures)} failure(s)")
sys.exit(1 if failures else 0)
