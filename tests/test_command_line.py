"""The command line end to end: `help`, refusals, `run` with its targets and exit
codes, and `pydev_proxy`, each through a real `python3 -m kavesto` child."""
import json
import os
import textwrap
from pathlib import Path

import pytest

from kavesto.trellic import app_constants
from kavesto.trellic.core import command_line
from kavesto.trellic.utils.colors import colored


BRAND = (255, 114, 0)
CYAN = (0, 225, 225)
NO_TARGET = "Nothing to run: give a Python file, or -m and a module name."
NO_FILE_FLAG = "pydev_proxy expects --file followed by the program to debug."

# Prints what the program sees of itself as one JSON line.
SHOW_SELF = """
import gc, json, os, sys
me = sys.modules["__main__"]
print("SELF " + json.dumps({
    "argv": sys.argv, "name": __name__ == "__main__", "main_is_me": me.__dict__ is globals(),
    "file": __file__, "dm_run": os.environ.get("DM_RUN"), "collecting": gc.isenabled(),
    "middle_generation": len(gc.get_objects(generation=1)), "frozen": gc.get_freeze_count(),
}), flush=True)
"""


def red(text: str) -> str:
    return colored(text, (255, 0, 0))


def self_report(stdout: str) -> dict:
    line = next(l for l in stdout.splitlines() if l.startswith("SELF "))
    return json.loads(line[len("SELF "):])


def listing() -> str:
    version = __import__("kavesto.__version__", fromlist=["version"]).version
    lines = [
        colored("INFO", CYAN),
        colored("  version".ljust(14), BRAND) + " " + version + "\n",
        colored("COMMANDS", CYAN),
        colored("  help/-h", BRAND).ljust(35) + " Shows this help",
        colored("  run", BRAND).ljust(35) + " Runs a python file. Add -m to run a module.",
        "",
        colored("USAGE", CYAN),
        "  python3 -m kavesto run app.py [ARGS...]       runs a script under Kavesto",
        "  python3 -m kavesto run -m package [ARGS...]   runs a module or package",
        "  python3 -m kavesto run --help                 run's options, Django and Flask",
        "",
        "  Settings: kavesto_config.py and the DM_* environment variables (README.md).",
    ]
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("word", ["help", "-h"])
def test_help_lists_the_visible_commands(project, word):
    result = project.kavesto(word)
    assert result.returncode == 0, result.stderr
    assert result.stdout == listing()
    assert "pydev_proxy" not in result.stdout


@pytest.mark.parametrize(
    "args, text",
    [(["help", "-h"], "Shows this help"), (["help", "--help"], "Shows this help"),
     (["run", "-h", "nope.py"], "Runs a python file. Add -m to run a module."),
     (["run", "--help"], "Runs a python file. Add -m to run a module.")],
)
def test_dash_h_prints_the_commands_own_help(project, args, text):
    result = project.kavesto(*args)
    assert result.returncode == 0 and result.stdout.startswith(text + "\n")
    if args[0] == "help":
        assert result.stdout == text + "\n"
    else:  # run's usage follows: its forms and its flags
        assert "usage: python3 -m kavesto run [-u] FILE [ARGS...]" in result.stdout
        assert "  -m MODULE  " in result.stdout and "  -u  " in result.stdout


@pytest.mark.parametrize(
    "args, messages",
    [
        (["foo"], ["Invalid command foo"]),
        (["help", "a", "b"], ["Expected exactly 0 arguments"]),
        (["help", "-x", "-y"], ['Unexpected flag "-x"', 'Unexpected flag "-y"']),
        (["help", "a", "-x"], ["Expected exactly 0 arguments", 'Unexpected flag "-x"']),
        (["run", "nope.py"], ['File "nope.py" does not exist']),
        (["run", "-x", "nope.py"], ['Unexpected flag "-x"']),
        (["run", "-m", "no.such.mod"], ['Module "no.such.mod" not found']),
        (["run", "-m", "json.no_such_mod"], ['Module "json.no_such_mod" not found']),
        (["run"], [NO_TARGET]),
        (["run", "-m"], [NO_TARGET]),
        (["pydev_proxy", "prog", "x"], [NO_FILE_FLAG]),
    ],
)
def test_refusals_are_red_and_exit_1(project, args, messages):
    result = project.kavesto(*args)
    assert result.returncode == 1
    errors = [l for l in result.stderr.splitlines() if l.startswith("\x1b[38;2;255;0;0m")]
    assert errors == [red(m) for m in messages]
    assert "Traceback" not in result.stderr


def test_a_setting_that_does_not_convert_refuses_the_run(project):
    project.write("app.py", "print('program ran')\n")
    result = project.kavesto("run", "app.py", env=project.env(DM_EVENTSGRACEPERIOD="soon"))
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == red("Kavesto could not read its settings: ValueError: could not convert string to float: "
                                "'soon'\nwhile reading the environment variable DM_EVENTSGRACEPERIOD as \"float\"") + "\n"


def test_no_command_word_shows_the_listing_and_fails(project):
    result = project.kavesto()
    assert (result.returncode, result.stdout) == (1, listing())


def test_run_file_gives_the_program_its_own_argv(project):
    project.write("app.py", SHOW_SELF)
    result = project.kavesto("run", "app.py", "a", "--v", "-m")
    assert result.returncode == 0, result.stderr
    seen = self_report(result.stdout)
    assert seen["argv"] == ["app.py", "a", "--v", "-m"]
    assert seen["name"] and seen["main_is_me"] and seen["file"] == str(project.root / "app.py")  # as the interpreter names a script
    assert seen["collecting"]  # the start's pause of garbage collection is over
    # What the start made with collections off was collected into the oldest
    # generation before the program began (left young, some 12,000 objects sat in
    # the middle one, for the program's first collections to walk).
    assert seen["middle_generation"] < 1000
    assert seen["frozen"] == 0  # none left where collections and `gc.get_referrers` miss them


# Objects that a site hook froze before the tool started stay frozen for the program.
def test_objects_frozen_before_the_start_stay_frozen(project):
    project.write("app.py", SHOW_SELF)
    result = project.python(
        "app.py",
        code="import gc, runpy, sys; gc.freeze(); frozen = gc.get_freeze_count(); "
             "sys.argv = ['kavesto', 'run', *sys.argv[1:]]; runpy.run_module('kavesto', run_name='__main__')")
    assert result.returncode == 0, result.stderr
    seen = self_report(result.stdout)
    assert seen["collecting"] and seen["frozen"] > 1000 and seen["middle_generation"] < 1000


def test_run_module_package_main(project):
    project.write("pkg/__init__.py", "")
    project.write("pkg/helper.py", "VALUE = 'relative import works'\n")
    project.write("pkg/__main__.py", "from . import helper\nprint(helper.VALUE)\n" + SHOW_SELF)
    result = project.kavesto("run", "-u", "-m", "pkg", "x", "--verbose")
    assert result.returncode == 0, result.stderr
    assert "relative import works" in result.stdout
    seen = self_report(result.stdout)
    assert seen["argv"] == [str(project.root / "pkg" / "__main__.py"), "x", "--verbose"]
    assert seen["name"] and seen["main_is_me"] and seen["collecting"]


def test_run_module_of_a_package(project):
    project.write("pkg/__init__.py", "")
    project.write("pkg/tool.py", "print('package', __package__)\n" + SHOW_SELF)
    result = project.kavesto("run", "-m", "pkg.tool")
    assert result.returncode == 0, result.stderr
    assert "package pkg" in result.stdout
    assert self_report(result.stdout)["argv"] == [str(project.root / "pkg" / "tool.py")]


def test_run_namespace_package_without_main_is_refused(project):
    project.write("nspkg/part.py", "print('never')\n")
    result = project.kavesto("run", "-m", "nspkg")
    assert result.returncode == 1
    assert "namespace package" in result.stderr and "never" not in result.stdout
    assert "Traceback" not in result.stderr


def test_run_script_found_on_path(project):
    project.write("bin/tool", "#!/usr/bin/env python3\n" + SHOW_SELF)
    env = project.env(PATH=f"{project.root / 'nothing'}:{project.root / 'bin'}:{os.environ['PATH']}")
    result = project.kavesto("run", "tool", "a", env=env)
    assert result.returncode == 0, result.stderr
    assert self_report(result.stdout)["argv"] == [str(project.root / "bin" / "tool"), "a"]


def test_run_file_in_another_directory_imports_its_neighbours(project):
    # The script's directory comes first on the search path, as under the interpreter.
    project.write("src/helper.py", "VALUE = 'from beside the script'\n")
    project.write("src/app.py", "import sys, helper\nprint(helper.VALUE, sys.path[0], flush=True)\n")
    result = project.kavesto("run", "src/app.py")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == f"from beside the script {project.root.resolve() / 'src'}"


def test_run_other_file_in_this_directory_needs_a_path(project):
    # A name without ".py" is looked up on PATH only; the message says how to run the file.
    project.write("tool.txt", SHOW_SELF)
    result = project.kavesto("run", "tool.txt")
    assert result.returncode == 1
    assert red(app_constants.SCRIPT_NOT_FOUND_TEXT) in result.stderr and "./name" in result.stderr
    result = project.kavesto("run", "./tool.txt")
    assert result.returncode == 0, result.stderr
    assert self_report(result.stdout)["argv"][0].endswith("tool.txt")


def test_run_native_program_is_refused(project):
    result = project.kavesto("run", "ls", "-l")
    assert result.returncode == 1
    assert red(app_constants.PYTHON_NOT_FOUND_TEXT) in result.stderr


@pytest.mark.parametrize(
    "body, code, output",
    [
        ("print('done')", 0, "done"),
        ("raise SystemExit(5)", 5, None),
        ("import sys; sys.exit(None)", 0, None),
        ("import sys; sys.exit('bye')", 1, "bye"),
        ("raise ValueError('broken program')", 1, "ValueError: broken program"),
        # The package's own error type ends the run as an internal failure.
        ("from kavesto.trellic.diagnostics.errors import InternalError\nraise InternalError({'reason': 'x'})", 1, None),
        # The process waits for the program's non-daemon threads, as the interpreter does.
        (
            "import threading, time\n"
            "threading.Thread(target=lambda: (time.sleep(0.3), print('thread done', flush=True))).start()",
            0,
            "thread done",
        ),
    ],
)
def test_program_end_decides_the_exit_code(project, body, code, output):
    project.write("app.py", body + "\n")
    result = project.kavesto("run", "app.py", env=project.env(tool_log=True))
    assert result.returncode == code, result.stderr
    if output:
        assert output in result.stdout + result.stderr
    assert "On exit" in result.stderr


def test_unbuffered_flag(project):
    project.write(
        "app.py",
        "import os, sys\n"
        "print(os.environ['PYTHONBUFFERED'], os.environ['PYTHONUNBUFFERED'], sys.stdout.write_through)\n",
    )
    result = project.kavesto("run", "-u", "app.py")
    assert result.returncode == 0, result.stderr
    assert "1 1 True" in result.stdout


PYDEVD_STUB = """
import json, sys
class PyDB:
    def set_trace_for_frame_and_parents(self, *args, **kwargs):
        raise RuntimeError("frame walk failed")
def main():
    result = PyDB().set_trace_for_frame_and_parents(None, extra=1)
    print("PROXY " + json.dumps({"argv": sys.argv, "result": result}))
"""


@pytest.mark.parametrize(
    "raw, argv",
    [
        (
            ["P", "--port", "5678", "--file", "app.py", "x"],
            ["P", "--module", "--port", "5678", "--file", "kavesto", "run", "app.py", "x"],
        ),
        (
            ["P", "--module", "--file", "pkg", "--file", "y"],
            ["P", "--module", "--module", "--file", "kavesto", "run", "-m", "pkg", "--file", "y"],
        ),
    ],
)
def test_pydev_proxy_hands_a_run_to_the_debugger(project, raw, argv):
    # A stand-in debugger in the project directory, which comes first on sys.path.
    project.write("pydevd.py", PYDEVD_STUB)
    result = project.kavesto("pydev_proxy", *raw)
    assert result.returncode == 0, result.stderr
    line = next(l for l in result.stdout.splitlines() if l.startswith("PROXY "))
    # The RuntimeError of the wrapped debugger method is swallowed.
    assert json.loads(line[len("PROXY "):]) == {"argv": argv, "result": None}


def test_module_exports():
    assert command_line.__all__ == [
        "shell_start", "CommandLine", "Command", "RunCommand", "HelpCommand", "PydevProxyCommand",
    ]
