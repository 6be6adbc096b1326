"""Database work of a restarted frame is rolled back, under the real pydevd with
a stand-in IDE that sends its breakpoints as pydevd's DAP front end does (the
function's name as "None"): the plugins find the function by the breakpoint's
line."""
import pytest

from test_frame_reload_live import Session

SQLALCHEMY = """\
import sqlalchemy
from sqlalchemy import text
from sqlalchemy.orm import Session

engine = sqlalchemy.create_engine("sqlite:///db.sqlite")
with engine.begin() as connection:
    connection.exec_driver_sql("create table if not exists t (x integer)")

def work(session):
    session.execute(text("insert into t values (1)"))
    marker = "v1"
    return marker

def main():
    with Session(engine) as session:
        got = work(session)
        session.commit()
        print("RESULT", got, [r[0] for r in session.execute(text("select x from t order by x"))], flush=True)

main()
"""

DJANGO = """\
import django

django.setup()
from django.db import connection

with connection.cursor() as cursor:
    cursor.execute("create table if not exists t (x integer)")

def work(session):
    connection.cursor().execute("insert into t values (1)")
    marker = "v1"
    return marker

def main():
    got = work(None)
    with connection.cursor() as cursor:
        cursor.execute("select x from t order by x")
        print("RESULT", got, [r[0] for r in cursor.fetchall()], flush=True)

main()
"""


@pytest.mark.parametrize("program, env", [(SQLALCHEMY, {}), (DJANGO, {"DJANGO_SETTINGS_MODULE": "stand_in"})],
                         ids=["sqlalchemy", "django"])
def test_a_restarted_frame_starts_again_from_the_database_it_began_with(project, program, env):
    project.write("stand_in.py", 'DATABASES = {"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": "db.sqlite"}}\n')
    line = program.splitlines().index('    marker = "v1"') + 1
    s = Session(project, program, line, by_id=True, **env)
    try:
        lines, thread = s.next_stop()
        assert lines[0] == ("work", line)
        s.unbreak(line)
        changed = program.replace("values (1)", "values (2)").replace('"v1"', '"v2"')
        assert s.save(changed).group(0) == "Hot reloaded file"
        s.child.expect(r"Update Frame: __main__\.work")
        _, again = s.next_stop()
        s.run(again)
        # the first run's row was rolled back with the frame
        s.child.expect(r"^RESULT v2 \[2\]$")
        assert s.child.wait() == 0, s.child.output
    finally:
        s.close()
