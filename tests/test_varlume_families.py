"""Environment, context and secret settings trees."""
import os
import traceback
from typing import Optional

import pytest

import kavesto.trellic.libs.varlume as varlume
from kavesto.trellic.libs.varlume import secrets as secrets_module
from kavesto.trellic.libs.varlume.environ import ComputedEnvVar, EnvVar
from kavesto.trellic.libs.varlume.exceptions import (NoValueError, RedefinedVarError, ValidationErrors, VarlumeError,
                                                     WrongTypeError)

env_var, Environ, EnvGroup = varlume.env_var, varlume.Environ, varlume.EnvGroup


@pytest.fixture
def environ(monkeypatch):
    """Sets variables for the test; every DM_ and APP_ variable starts unset."""
    for name in list(os.environ):
        if name.startswith(("DM_", "APP_", "IDE_")) or name in ("KAVESTO_PATH", "PLUGIN_VERSION"):
            monkeypatch.delenv(name)

    def put(**values):
        for name, value in values.items():
            monkeypatch.setenv(name, value)

    return put


# --- environment ---------------------------------------------------------------------------

class Ide(EnvGroup):
    name: Optional[str] = env_var()
    plugin_version: Optional[str] = env_var()


class RawIde(EnvGroup):
    version: Optional[str] = env_var()
    plugin_version: Optional[str] = env_var(raw=True)


class Deep(EnvGroup):
    inner_most: int = env_var(default=1)


class Mid(EnvGroup):
    deep = Deep()


class Tool(Environ):
    verbose: bool = env_var(default=True)
    events_grace_period: float = env_var(default=0.7)
    kavesto_path: str = env_var(default="", raw=True)
    label: str = env_var(default="x")
    ide = Ide()
    raw_ide = RawIde(raw=True)
    mid_level = Mid()


def test_environment_names():
    tool = Tool("dm")
    names = {repr(v): v._get_env_name() for v in tool._flat}
    assert names == {
        "dm.events_grace_period": "DM_EVENTSGRACEPERIOD",
        "dm.ide.name": "DM_IDE_NAME",
        "dm.ide.plugin_version": "DM_IDE_PLUGINVERSION",
        "kavesto_path": "KAVESTO_PATH",
        "dm.label": "DM_LABEL",
        "dm.mid_level.deep.inner_most": "DM_MIDLEVEL_DEEP_INNERMOST",
        "plugin_version": "PLUGIN_VERSION",
        "raw_ide.version": "RAWIDE_VERSION",
        "dm.verbose": "DM_VERBOSE",
    }
    assert Tool("dm", raw=True)._get_env_vars().keys() == Tool("dm")._get_env_vars().keys()


def test_reading_variables(environ):
    environ(DM_EVENTSGRACEPERIOD="1.5", DM_EVENTS_GRACE_PERIOD="9", KAVESTO_PATH="/a:/b", DM_VERBOSE="false",
            DM_IDE_NAME="", DM_IDE_PLUGINVERSION="None", DM_LABEL="none", PLUGIN_VERSION="2.0",
            DM_MIDLEVEL_DEEP_INNERMOST="4")
    tool = Tool("dm", load=True)
    assert (tool.events_grace_period, tool.kavesto_path, tool.verbose, tool.label) == (1.5, "/a:/b", False, "none")
    assert (tool.ide.name, tool.ide.plugin_version, tool.raw_ide.plugin_version) == (None, None, "2.0")
    assert tool.mid_level.deep.inner_most == 4


def test_load_flag_of_the_immediate_group_decides(environ):
    environ(DM_VERBOSE="False", DM_IDE_NAME="ide")
    tool = Tool("dm")                       # the root does not load; its groups do
    assert tool.verbose is True and tool.ide.name == "ide"

    class Quiet(Environ):
        ide = Ide(load=False)

    assert Quiet("dm", load=True).ide.name is None


def test_failed_conversion_passes_out_naming_the_variable(environ):
    environ(DM_EVENTSGRACEPERIOD="soon")
    with pytest.raises(ValueError) as info:
        Tool("dm", load=True)
    assert str(info.value) == "could not convert string to float: 'soon'"
    assert any("DM_EVENTSGRACEPERIOD" in note and "float" in note for note in info.value.__notes__)


def test_validation_at_construction_only_when_loading(environ, tmp_path):
    class Needs(Environ):
        port: int = env_var()
        host: str = env_var()
        ratio: float = env_var(default=1)

    with pytest.raises(ValidationErrors) as info:
        Needs("app", load=True)
    assert [e.var_name for e in info.value.errors] == ["app.host", "app.port", "app.ratio"]
    assert len(str(info.value).split("\n")) == 3

    tree = Needs("app")
    for call in (tree.validate, tree.get_env_vars, tree.save_to_os_environ, lambda: tree.dump(tmp_path / "f")):
        with pytest.raises(ValidationErrors):
            call()
    assert (tmp_path / "f").read_bytes() == b""
    tree.port, tree.host, tree.ratio = 80, "h", 1.0
    assert tree.validate() is None


def test_redefined_names_are_reported_only_by_errors(environ):
    class Clash(Environ):
        foo_bar: int = env_var(default=1)
        foobar: int = env_var()

    clash = Clash("dm")
    assert [type(e) for e in clash.errors] == [RedefinedVarError, NoValueError]
    assert clash.errors[0].var_name == "DM_FOOBAR" and clash.errors[1].var_name == "dm.foobar"
    clash.foobar = 2
    assert clash.get_env_vars() == {"DM_FOOBAR": "2"}       # one entry, the later setting's value
    environ(DM_FOOBAR="7")
    loaded = Clash("dm", load=True)                         # validation ignores the clash
    assert (loaded.foo_bar, loaded.foobar) == (7, 7)


def test_export_and_round_trip_through_the_environment(environ):
    class Opt(Environ):
        maybe: Optional[int] = env_var()
        flag: bool = env_var(default=False)
        derived: str = varlume.computed_env_var(fget=lambda root: f"{root.flag}!")
        ratio: float = env_var(default_factory=lambda: 0.25)

    opt = Opt("app")
    opt.flag = True
    assert opt.get_env_vars() == {"APP_DERIVED": "True!", "APP_FLAG": "True", "APP_MAYBE": "None", "APP_RATIO": "0.25"}
    opt.save_to_os_environ()
    assert os.environ["APP_MAYBE"] == "None" and os.environ["APP_DERIVED"] == "True!"
    again = Opt("app", load=True)
    assert (again.maybe, again.flag, again.ratio) == (None, True, 0.25)


def test_computed_setting_never_reads_the_environment(environ):
    environ(APP_TOTAL="not a number")
    seen = []

    class Sum(Environ):
        part: int = env_var(default=2)
        total: int = varlume.computed_env_var(fget=lambda root: root.part * 2,
                                              fset=lambda root, value: seen.append(value))

    tree = Sum("app", load=True)
    assert tree.total == 4 and tree.__dict__["total"]._get_env_name() == "APP_TOTAL"
    tree.total = 10
    assert seen == [10] and tree.total == 4
    assert isinstance(tree.__dict__["total"], ComputedEnvVar)


@pytest.mark.parametrize("name", ["", None])
def test_root_needs_a_name_before_anything_is_read(environ, name):
    environ(_PORT="abc")                    # would fail the conversion if read

    class Nameless(Environ):
        port: int = env_var(default=1)

    with pytest.raises(VarlumeError) as info:
        Nameless(name, load=True)
    assert str(info.value) == "Root needs to have a name" and type(info.value) is VarlumeError


def test_env_var_argument_orders():
    declared = env_var(3, True, list)
    assert (declared._default, declared._raw, declared._default_factory) == ([], True, list)
    direct = EnvVar(3, None, True)
    assert (direct._default, direct._raw) == (3, True)


# --- context ----------------------------------------------------------------------------------

class Db(varlume.CtxGroup):
    port: int = varlume.ctx_var()
    host: str = varlume.ctx_var(default="localhost")


class App(varlume.Ctx):
    zeta: int = varlume.ctx_var(default=1)
    db = Db()


def test_context_tree_values_and_errors():
    app = App()
    assert app._fullname == "" and repr(app._flat[-1]) == ".zeta"
    assert [type(e) for e in app.errors] == [NoValueError] and app.errors[0].var_name == ".db.port"
    app.db.port = 5432
    assert app.errors == [] and app.validate() is None
    app.zeta = "one"                        # stored unchecked
    assert app.zeta == "one" and [type(e) for e in app.errors] == [WrongTypeError]
    with pytest.raises(ValidationErrors):
        app.validate()


def test_context_errors_in_full_name_order():
    class Late(varlume.CtxGroup):
        a: int = varlume.ctx_var()

    class Root(varlume.Ctx):
        z: int = varlume.ctx_var()
        b_group = Late()
        a: int = varlume.ctx_var()

    assert [e.var_name for e in Root("r").errors] == ["r.a", "r.b_group.a", "r.z"]


def test_computed_context_setting():
    calls = []

    class Calc(varlume.Ctx):
        base: int = varlume.ctx_var(default=3)
        double: int = varlume.computed_ctx_var(lambda root: root.base * 2,
                                               lambda root, value: calls.append((root, value)))

    calc = Calc("c")
    assert calc.double == 6
    calc.double = 7
    assert calls == [(calc, 7)] and calc.double == 6
    leaf = calc.__dict__["double"]
    assert (leaf._default, leaf._default_factory) == (None, None)


# --- secrets -----------------------------------------------------------------------------------

@pytest.fixture
def answers(monkeypatch):
    """Replaces the module's reader; records prompts and answers from a table."""
    prompts = []

    def install(table):
        def reader(prompt):
            prompts.append(prompt)
            return table[prompt]

        monkeypatch.setattr(secrets_module, "getpass", reader)
        return prompts

    return install


def test_secrets_asked_in_full_name_order(answers):
    class Beta(varlume.SecretsGroup):
        alpha: str = varlume.secret()

    class Vault(varlume.Secrets):
        zeta: str = varlume.secret()
        beta = Beta()
        kept: str = varlume.secret(default="given")
        empty_default: str = varlume.secret(default="")
        factory: list = varlume.secret(default_factory=lambda: ["f"])

    prompts = answers({"app.beta.alpha: ": "a", "app.zeta: ": "z", "app.empty_default: ": "e",
                       "app.factory: ": "typed"})
    vault = Vault("app")
    assert prompts == ["app.beta.alpha: ", "app.empty_default: ", "app.factory: ", "app.zeta: "]
    assert (vault.beta.alpha, vault.zeta, vault.kept, vault.empty_default) == ("a", "z", "given", "e")
    assert vault.factory == list("typed")


def test_secret_not_asked_and_nameless_prompts(answers):
    class Vault(varlume.Secrets):
        never: int = varlume.secret(value_from_input=False)
        maybe: Optional[int] = varlume.secret(value_from_input=False)
        top: str = varlume.secret()

    prompts = answers({".top: ": ""})
    vault = Vault()
    assert prompts == [".top: "] and vault.top == "" and vault.never is None
    assert [(type(e), e.var_name) for e in vault.errors] == [(NoValueError, ".never")]


@pytest.mark.parametrize("answer, expected", [("True", True), ("true", False), ("1", False), ("", False)])
def test_bool_secret_answers(answers, answer, expected):
    class Vault(varlume.Secrets):
        flag: bool = varlume.secret()

    answers({"v.flag: ": answer})
    assert Vault("v").flag is expected


def test_computed_secret_is_asked_and_goes_to_its_setter(answers):
    stored = {}

    class Vault(varlume.Secrets):
        token: str = varlume.computed_secret(fget=lambda root: stored.get("token"),
                                             fset=lambda root, value: stored.update(token=value))

    answers({"v.token: ": "s3cret"})
    assert Vault("v").token == "s3cret" and stored == {"token": "s3cret"}


def test_rejected_answer_appears_nowhere(answers):
    class Vault(varlume.Secrets):
        a_port: int = varlume.secret()
        b_later: str = varlume.secret()

    prompts = answers({"v.a_port: ": "hunter2-pass", "v.b_later: ": "x"})
    with pytest.raises(ValueError) as info:
        Vault("v")
    error = info.value
    assert prompts == ["v.a_port: "]
    assert str(error) == 'The answer for "v.a_port" is not a valid "int"'
    shown = "".join(traceback.format_exception(error)) + repr(error.args)
    assert "hunter2" not in shown and error.__context__ is None and error.__cause__ is None


def test_interrupt_at_a_prompt_passes_out(monkeypatch):
    def reader(prompt):
        raise EOFError

    monkeypatch.setattr(secrets_module, "getpass", reader)

    class Vault(varlume.Secrets):
        a: str = varlume.secret()

    with pytest.raises(EOFError):
        Vault("v")
