"""What Python sees of the module itself: import checks, docstring, contents, board listing."""

import shutil
import sys
import sysconfig
import textwrap

import pytest

import _pykrv_boards_pp as m

DOC = "\n        _pykrv_boards_pp\n        --------\n    "


def test_docstring_is_exact():
    assert m.__doc__ == DOC
    assert len(m.__doc__) == 47


def test_module_holds_only_its_function_and_class():
    standard = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}
    assert set(dir(m)) - standard == {"list_pcb_qel", "PCB_QEL"}


@pytest.mark.skipif(
    not sysconfig.get_config_var("Py_GIL_DISABLED"),
    reason="needs the free-threaded interpreter (3.14t), which Debian does not ship",
)
def test_import_leaves_the_gil_disabled():
    assert sys._is_gil_enabled() is False


def test_listing_signature_shows_a_list_of_str():
    assert m.list_pcb_qel.__doc__.startswith("list_pcb_qel() -> list[str]")


@pytest.mark.parametrize("call", [lambda: m.list_pcb_qel(None), lambda: m.list_pcb_qel(x=1)])
def test_listing_takes_no_arguments(call):
    with pytest.raises(TypeError):
        call()


def test_real_libusb_without_devices_lists_nothing(python_subprocess):
    # This machine has no USB devices: through the real libusb the list is
    # empty, and every call builds a new list.
    result = python_subprocess(
        textwrap.dedent("""
        import _pykrv_boards_pp as m
        from pykrv_boards import sim
        assert not sim.is_active() and sim.loaded_libusb(), sim.loaded_libusb()
        a, b = m.list_pcb_qel(), m.list_pcb_qel()
        assert a == [] and b == [] and a is not b
        print("ok")
    """)
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_another_interpreter_version_is_refused(python_subprocess):
    other = shutil.which("python3.15")
    if other is None:
        pytest.skip("python3.15 is not installed")
    result = python_subprocess(
        textwrap.dedent(f"""
        import importlib.machinery, importlib.util, sys
        path = {m.__file__!r}
        loader = importlib.machinery.ExtensionFileLoader("_pykrv_boards_pp", path)
        found = importlib.util.spec_from_file_location("_pykrv_boards_pp", path, loader=loader)
        print(sys.version)
        try:
            importlib.util.module_from_spec(found)
        except ImportError as error:
            print(error)
        else:
            print("imported")
    """),
        interpreter=other,
    )
    version, message = result.stdout.splitlines()
    assert version.startswith("3.15")
    assert message == (
        "Python version mismatch: module was compiled for Python 3.14, but the "
        f"interpreter version is incompatible: {version}."
    ), result.stderr


def test_sub_interpreter_import_is_refused():
    from concurrent import interpreters

    interp = interpreters.create()
    try:
        with pytest.raises(interpreters.ExecutionFailed, match="ImportError"):
            interp.exec("import _pykrv_boards_pp")
    finally:
        interp.close()
