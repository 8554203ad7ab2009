"""The PCB_QEL class as Python sees it, on a board that is not attached:
members, arguments, docstrings, repr and the timeout conversions."""

import datetime
import inspect
import math
import threading

import pytest

import _pykrv_boards_pp as m

CLASS_DOC = (
    "\n        PCB_QEL class\n        --------\n        A class to handle the PCB_QEL device.\n"
    "        Attributes\n        ----------\n        serial_number: str\n"
    "            Serial number of the device.\n        "
)
TIMEOUT_DOC = (
    "\n                Timeout for the device operations in nanoseconds.\n                "
)


@pytest.fixture
def board():
    return m.PCB_QEL("NOT-ATTACHED", 8, 16)


def test_class_docstrings_are_exact():
    assert m.PCB_QEL.__doc__ == CLASS_DOC and len(CLASS_DOC) == 200
    assert m.PCB_QEL.timeout.__doc__ == TIMEOUT_DOC and len(TIMEOUT_DOC) == 83
    assert m.PCB_QEL.samples.__doc__ == ""
    assert m.PCB_QEL.__module__ == "_pykrv_boards_pp" and m.PCB_QEL.__qualname__ == "PCB_QEL"


def test_members_kinds_and_signatures():
    cls = m.PCB_QEL
    assert isinstance(cls.samples, property) and cls.samples.fset is None
    assert isinstance(cls.timeout, property) and cls.timeout.fset is not None
    for name in ("start", "stop", "flush", "serial_number", "opened", "_get_raw_data", "__repr__"):
        assert callable(getattr(cls, name)), name
    assert cls.__init__.__doc__.startswith(
        "__init__(self: _pykrv_boards_pp.PCB_QEL, serial_number: str, samples_count: "
    )
    assert "= 4096, latency: " in cls.__init__.__doc__ and cls.__init__.__doc__.rstrip().endswith(
        "= 255) -> None"
    )
    assert "-> numpy.typing.NDArray[numpy.uint8]" in cls._get_raw_data.__doc__
    assert cls.timeout.fget.__doc__.rstrip().endswith(
        "_pykrv_boards_pp.PCB_QEL) -> datetime.timedelta | None"
    )
    assert cls.timeout.fset.__doc__.rstrip().endswith(": datetime.timedelta | float) -> None")
    assert cls.samples.fget.__doc__.rstrip().endswith("_pykrv_boards_pp.PCB_QEL) -> object")
    assert cls.opened.__doc__.startswith("opened(self: _pykrv_boards_pp.PCB_QEL) -> bool")


def test_defaults_and_a_board_that_is_not_attached():
    board = m.PCB_QEL("NOT-ATTACHED")
    assert board.opened() is False
    assert board.serial_number() == "NOT-ATTACHED"
    assert board.timeout is None
    assert inspect.ismethod(board.serial_number) and inspect.ismethod(board.opened)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("S",), {"latency": 256}),
        (("S",), {"latency": -1}),
        (("S", -1), {}),
        (("S", 1.5), {}),
        (("S", 8, 16.0), {}),
        ((), {}),
        (("S", 8, 16, 1), {}),
        ((None,), {}),
        (("S",), {"bogus": 1}),
    ],
)
def test_bad_constructor_arguments_raise_type_error(args, kwargs):
    with pytest.raises(TypeError):
        m.PCB_QEL(*args, **kwargs)


@pytest.mark.parametrize("samples_count", [0, 178_956_971, 2**64 - 1])
def test_samples_count_outside_the_board_range_raises_value_error(samples_count):
    with pytest.raises(ValueError, match="samples_count"):
        m.PCB_QEL("S", samples_count)


def test_arguments_by_position_or_keyword_in_any_order():
    for board in (m.PCB_QEL("S", 8, 16), m.PCB_QEL(latency=16, serial_number="S", samples_count=8)):
        assert board.serial_number() == "S"


def test_repr_puts_the_serial_number_in_unescaped():
    assert repr(m.PCB_QEL("AB12")) == "PCB_QEL(serial_number='AB12')"
    assert repr(m.PCB_QEL("it's")) == "PCB_QEL(serial_number='it's')"


def test_no_instance_dictionary_but_subclassable(board):
    with pytest.raises(AttributeError):
        board.anything = 1
    with pytest.raises(AttributeError):
        board.samples = None
    with pytest.raises(AttributeError):
        del board.timeout

    class Mine(m.PCB_QEL):
        pass

    assert Mine("S").serial_number() == "S"


@pytest.mark.parametrize(
    "value, expected",
    [
        (datetime.timedelta(milliseconds=250), datetime.timedelta(milliseconds=250)),
        (0.5, datetime.timedelta(microseconds=500_000)),
        (datetime.timedelta(microseconds=-1), datetime.timedelta(microseconds=-1)),
        (0.0, datetime.timedelta(0)),
        (-2.5, datetime.timedelta(seconds=-2.5)),
        (
            1.0000000015,
            datetime.timedelta(seconds=1),
        ),  # below a microsecond is dropped on the way out
        (datetime.timedelta(days=106_751), datetime.timedelta(days=106_751)),
    ],
)
def test_timeout_round_trip(board, value, expected):
    board.timeout = value
    assert board.timeout == expected


@pytest.mark.parametrize(
    "value, error",
    [
        (1, TypeError),
        (None, TypeError),
        ("1", TypeError),
        (math.nan, ValueError),
        (math.inf, ValueError),
        (-math.inf, ValueError),
        (1e300, ValueError),
        (-1e300, ValueError),
        (9.3e9, ValueError),  # seconds: just past 2**63 nanoseconds
        (datetime.timedelta(days=106_752), ValueError),
        (datetime.timedelta(days=-106_752, seconds=-1), ValueError),
        (datetime.timedelta.max, ValueError),
    ],
)
def test_bad_timeout_values_keep_the_old_one(board, value, error):
    board.timeout = datetime.timedelta(milliseconds=7)
    with pytest.raises(error) as raised:
        board.timeout = value
    assert board.timeout == datetime.timedelta(milliseconds=7)
    if error is TypeError:  # the message names every type the setter takes
        assert "datetime.timedelta | float" in str(raised.value)


def test_timeout_read_and_written_from_many_threads(board):
    values = [datetime.timedelta(microseconds=n) for n in range(1, 9)]
    start = threading.Barrier(len(values))
    seen = []

    def worker(value):
        start.wait()
        for _ in range(2000):
            board.timeout = value
            seen.append(board.timeout)

    threads = [threading.Thread(target=worker, args=(v,)) for v in values]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert set(seen) <= set(values)


def test_not_attached_board_samples_and_raw_reads(board):
    board.timeout = 0.0
    assert board.samples is None
    with pytest.raises(RuntimeError, match="-666"):
        board._get_raw_data(4)


@pytest.mark.parametrize("n", [-1, 2**31, 2**62])
def test_raw_read_size_out_of_range_raises_value_error(board, n):
    with pytest.raises(ValueError, match="2147483647"):
        board._get_raw_data(n)


def test_raw_read_size_is_positional_only(board):
    with pytest.raises(TypeError):
        board._get_raw_data(n=1)
