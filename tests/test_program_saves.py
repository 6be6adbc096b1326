"""Saves of ordinary programs through `python3 -m kavesto run`: the program kept
as fixture files (tests/fixtures/saves/<topic>/, a module's next versions as
name_v2.py ...), started as a user starts it, then its files saved on disk and
the running program's own output read back."""
import os
import shutil
from pathlib import Path

import pytest

from kavesto_testing import PYTHON, Child

FIXTURES = Path(__file__).parent / "fixtures" / "saves"
DESYNC = "Your program is out of step with its files"


def install(project, topic, under="."):
    """Copies the fixture program (not its later versions) into the project; returns its folder."""
    target = project.root / under
    for source in (FIXTURES / topic).rglob("*.py"):
        if "_v" in source.stem:
            continue
        path = target / source.relative_to(FIXTURES / topic)
        path.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(source, path)
    return target


def save(folder, relpath, version):
    """Saves version `version` of the fixture file over the running program's copy."""
    path = folder / relpath
    fixture = next(FIXTURES.glob(f"*/{Path(relpath).parent / Path(relpath).stem}_v{version}.py"))
    path.write_bytes(fixture.read_bytes())
    return path


def test_a_script_without_a_main_block_gets_its_imported_names_refreshed(project):
    install(project, "script_imports")
    child = project.start("run", "app.py")
    child.expect("^tick 10 plain again$")
    save(project.root, "settings.py", 2)
    # `from settings import LIMIT` is refreshed; the loop's own name `previous`,
    # bound only by the running statement, is not deleted from the program.
    child.expect("^tick 20 fancy again$")
    assert not [line for _, line in child.lines[child.mark:] if line.endswith(" first")]
    assert "started" in child.stdout


def test_a_module_on_a_path_with_dotdot_is_reloaded(project):
    install(project, "dotted_path")
    child = project.start("run", "app/main.py")
    child.expect("^tick hello$")
    save(project.root, "shared/lib.py", 2)
    child.expect("^Update Function: lib.greeting$")
    child.expect("^tick welcome$")


@pytest.mark.parametrize("under", ["python3-tools", "lib/site-packages-mirror/app", "tools/python3.11/app"])
def test_a_project_whose_path_names_the_interpreter_is_reloaded(project, under):
    folder = install(project, "builtin_names", under)
    child = Child([PYTHON, "-m", "kavesto", "run", "app.py"], cwd=folder, env=project.env())
    try:
        child.expect("^tick <3> 3 <1>2$")
        save(folder, "formatting.py", 2)
        child.expect(r"^tick \[3\] 30 \[1\]20$")
    finally:
        child.kill()


def test_functions_named_like_builtins_are_reloaded(project):
    install(project, "builtin_names")
    child = project.start("run", "app.py")
    child.expect("^tick <3> 3 <1>2$")
    save(project.root, "formatting.py", 2)
    child.expect("^Update Function: formatting.format$")
    child.expect("^Update Function: formatting.hash$", start=0)
    # render() calls the module's own format and hash, updated in place.
    child.expect(r"^tick \[3\] 30 \[1\]20$")


def test_a_value_saved_as_another_kind_is_rebound_or_refused(project):
    install(project, "kinds")
    child = project.start("run", "app.py")
    child.expect(r"^tick \{'debug': True\} \{'debug': True\} \['alpha', 'beta'\] \(1, 2\) Settings$")
    # dict -> None, list -> dict, tuple -> list: each name is rebound, and the
    # name imported by `from config import CONFIG` follows.
    save(project.root, "config.py", 2)
    child.expect(r"^tick None None \{'alpha': 1\} \[1, 2\] Settings$")
    report = child.output
    assert "internal error" not in report
    # A class saved as a value is refused as a whole: the save's other change
    # (HOSTS) is not applied either, and the program goes on with the class.
    start = len(child.lines)
    save(project.root, "config.py", 3)
    child.expect(r"config\.Settings changed its kind \(type to NoneType\) in config\.py", start=start)
    child.expect(DESYNC, start=start)
    child.expect(r"^tick None None \{'alpha': 1\} \[1, 2\] Settings$")
    later = "\n".join(line for _, line in child.lines[start:])
    assert "internal error" not in later and "{'alpha': 2}" not in later


def test_a_model_field_default_that_nothing_applies_is_refused(project):
    pytest.importorskip("pydantic")
    install(project, "models")
    child = project.start("run", "app.py")
    child.expect("^tick 0 hi anon$")
    # The model's metaclass keeps its fields in its own table: a changed default
    # is refused instead of being reported as reloaded while instances keep 0.
    start = len(child.lines)
    save(project.root, "models.py", 2)
    child.expect(r"the change of models\.User\.age in models\.py has nothing", start=start)
    child.expect(DESYNC, start=start)
    child.expect("^tick 0 hi anon$")
    assert "internal error" not in "\n".join(line for _, line in child.lines[start:])
    # A method of the model reloads as usual.
    save(project.root, "models.py", 3)
    child.expect("^Update Method: models.User.greet$")
    child.expect("^tick 0 hello anon$")


def test_members_whose_node_cant_be_built_leave_the_rest_of_the_module_reloading(project):
    install(project, "opaque")
    child = project.start("run", "app.py")
    child.expect("^tick after1 job1 builtin_function_or_method$")
    save(project.root, "queues.py", 2)
    child.expect("^Update Function: queues.after$")
    child.expect("^tick after2 job1 builtin_function_or_method$")
    # The decorated job's own text changed: nothing of it can be applied, so the
    # save is refused rather than reported as reloaded.
    start = len(child.lines)
    save(project.root, "queues.py", 3)
    child.expect(r"the change of queues\.job in queues\.py has nothing", start=start)
    child.expect(DESYNC, start=start)
    child.expect("^tick after2 job1 builtin_function_or_method$")


def test_undecodable_saves_are_the_users_error_and_keep_the_old_code(project):
    install(project, "encodings")
    child = project.start("run", "app.py")
    # At import, as without the tool: the importer gets the SyntaxError.
    child.expect("^import failed: ")
    child.expect("^tick first$")
    for version, error in [(2, "SyntaxError: unknown encoding: klingon"),
                           (3, r"SyntaxError: \(unicode error\) 'utf-8' codec can't decode byte 0xe9")]:
        start = len(child.lines)
        path = save(project.root, "words.py", version)
        child.expect(f'File "{path}", line', start=start)
        child.expect(error)
        child.expect("^tick first$")
        shown = "\n".join(line for _, line in child.lines[start:child.mark])
        assert "internal error" not in shown and DESYNC not in shown
    # A file that declares its encoding is read in it.
    save(project.root, "words.py", 4)
    child.expect("^tick café$")


def test_a_desync_without_a_failed_reload_reverts_nothing(project):
    install(project, "desyncs")
    child = project.start("run", "app.py", env=project.env(DM_EVENTSGRACEPERIOD="5"))
    child.expect("^tick alpha1 beta1$")
    save(project.root, "alpha.py", 2)
    child.expect("^tick alpha2 beta1$")
    # A second file saved within the grace period of the first: two files
    # edited at once, after the reload of alpha.py completed. It stays.
    save(project.root, "beta.py", 2)
    child.expect(DESYNC)
    child.expect("^tick alpha2 beta2$")
    # A watched file that no module was loaded from, deleted; another one moved.
    os.remove(project.root / "unused.py")
    child.expect(DESYNC)
    child.expect("^tick alpha2 beta2$")
    os.rename(project.root / "spare.py", project.root / "spare_old.py")
    child.expect(DESYNC)
    child.expect("^tick alpha2 beta2$")


def test_top_level_stores_into_a_class_or_function_are_applied_or_refused(project):
    install(project, "outside_stores")
    child = project.start("run", "app.py")
    child.expect("^tick Truems a 3 k1$")
    # Each save changes a statement of the module's top level (or of a class
    # body) that sets an attribute of a class or function defined above it, to
    # something a class attribute of the running class can't become (a method,
    # a change inside a held dict) or on a function: the running program would
    # not get it, so the save is refused and the program goes on with what it had.
    for version, target in [(2, r"stats\.Stats\.extra"), (4, r"stats\.label\.tag"), (5, r"stats\.Stats\.limits"),
                            (7, r"stats\.Stats\.kind\.tag")]:
        start = len(child.lines)
        save(project.root, "stats.py", version)
        child.expect(f"the change of {target} in stats.py has nothing", start=start)
        child.expect(DESYNC, start=start)
        child.expect("^tick Truems a 3 k1$")
        later = "\n".join(line for _, line in child.lines[start:])
        assert "failed" not in later and "internal error" not in later and "Update Method" not in later
    # Plain values set on the class are taken in as its class attributes, with
    # the method that uses the new one.
    save(project.root, "stats.py", 3)
    child.expect("^Update Variable: stats.Stats.unit$")
    child.expect("^Add Variable: stats.Stats.mark$", start=0)
    child.expect("^tick Trues a 3 k1!$")
    # Back to the first statements (the added value goes) with a method edit.
    start = len(child.lines)
    save(project.root, "stats.py", 6)
    child.expect("^Update Method: stats.Stats.line$")
    child.expect("^Delete Variable: stats.Stats.mark$", start=start)
    child.expect("^tick new Truems a 3 k1$")
    assert "failed" not in child.stdout


def test_a_class_attribute_the_main_block_sets_stays_as_the_program_made_it(project):
    install(project, "main_block")
    child = project.start("run", "app.py")
    child.expect(r"^tick \d+ cm$")
    # The top-level store is taken in; the main block's, which a save does not
    # run again, leaves the running count (the new class's own 0) alone.
    save(project.root, "app.py", 2)
    child.expect(r"^Update Variable: __main__\.Box\.unit$")
    line = child.expect(r"^tick (\d+) mm$")
    assert int(line.group(1)) > 1 and "Box.size" not in child.output
