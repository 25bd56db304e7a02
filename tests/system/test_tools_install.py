"""`cmake --install` into a DESTDIR, as a package build does: the programs
run from the installed tree with the installed library, the headers compile,
the man pages render, and the systemd unit names the installed program and
environment file, which a second install leaves as the operator edited it."""

import os
import re
import subprocess

import pytest

from conftest import BUILD

ROOT = os.path.join(os.path.dirname(__file__), "../..")
PROGRAMS = ("vantl-host", "vantl-ctl", "vantl-capture")


def cmake_cache(name):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        return re.search(rf"^{name}:\w+=(.*)$", f.read(), re.M).group(1)


def install(dest):
    r = subprocess.run(["cmake", "--install", BUILD], env=dict(os.environ, DESTDIR=str(dest)),
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    if not os.path.exists(os.path.join(BUILD, "cmake_install.cmake")):
        pytest.fail(f"{BUILD} not configured (set VANTL_BUILD)")
    dest = tmp_path_factory.mktemp("destdir")
    install(dest)
    prefix = cmake_cache("CMAKE_INSTALL_PREFIX")
    return dest, str(dest) + prefix


def test_installed_programs_run_with_installed_library(tree):
    dest, prefix = tree
    for program in PROGRAMS:
        path = os.path.join(prefix, "bin", program)
        r = subprocess.run([path, "--version"], capture_output=True, text=True, timeout=10)
        assert r.returncode == 0 and r.stdout.startswith(program + " "), r.stderr
    r = subprocess.run(["ldd", os.path.join(prefix, "bin", "vantl-host")], capture_output=True,
                       text=True, timeout=10)
    lib = re.search(r"libvantl\.so\.\d+ => (\S+)", r.stdout)
    assert lib and os.path.realpath(lib.group(1)).startswith(str(dest)), r.stdout
    # Everything lies under the prefix.
    assert {p.name for p in dest.iterdir()} == {prefix[len(str(dest)):].split("/")[1]}


def test_installed_headers_compile(tree, tmp_path):
    _, prefix = tree
    headers = sorted(os.listdir(os.path.join(ROOT, "include", "vantl")))
    assert sorted(os.listdir(os.path.join(prefix, "include", "vantl"))) == headers
    src = tmp_path / "use.c"
    src.write_text("".join(f"#include <vantl/{h}>\n" for h in headers) + "int main(void) { return 0; }\n")
    r = subprocess.run(["cc", "-std=c11", "-Wall", "-Werror", "-c", "-I", os.path.join(prefix, "include"),
                        str(src), "-o", str(tmp_path / "use.o")], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr


def test_man_pages_render_without_warnings(tree):
    _, prefix = tree
    for program in PROGRAMS:
        page = os.path.join(prefix, "share", "man", "man1", program + ".1")
        r = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", page], capture_output=True,
                           text=True, env=dict(os.environ, LC_ALL="C.UTF-8"))
        assert (r.returncode, r.stderr) == (0, ""), page


def test_unit_names_installed_program_and_environment(tree):
    dest, prefix = tree
    unitdir = cmake_cache("VANTL_SYSTEMD_UNITDIR")
    with open(os.path.join(prefix, unitdir, "vantl-host.service")) as f:
        unit = f.read()
    program = re.search(r"^ExecStart=(\S+)", unit, re.M).group(1)
    env = re.search(r"^EnvironmentFile=-?(\S+)", unit, re.M).group(1)
    assert program == cmake_cache("CMAKE_INSTALL_PREFIX") + "/bin/vantl-host"
    assert os.access(str(dest) + program, os.X_OK)
    with open(str(dest) + env) as f:
        assert re.search(r'^VANTL_HOST_ARGS="--port ', f.read(), re.M)
    assert "$VANTL_HOST_ARGS" in unit
    # The operator's environment file survives the next install.
    with open(str(dest) + env, "w") as f:
        f.write('VANTL_HOST_ARGS="--port mine0"\n')
    install(dest)
    with open(str(dest) + env) as f:
        assert f.read() == 'VANTL_HOST_ARGS="--port mine0"\n'
