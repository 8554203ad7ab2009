"""pykrv_boards.open_recording on recordings that pykrv record made: the same answers from both
formats about the samples, the time of a row, the gaps, and what the file says about itself."""

import h5py
import numpy as np
import pytest

from pykrv_boards import cli, open_recording
from pykrv_boards.recording import measured_rate

pytestmark = pytest.mark.timeout(120)

BLOCK = 1000
RATE = 1_000_000  # the simulated board's frames per second


@pytest.mark.parametrize("file_format", ["h5", "npy"])
@pytest.mark.parametrize("given_rate", [True, False], ids=["rate_given", "rate_measured"])
def test_a_recording_tells_its_rate_channels_times_and_gaps(
    run_cli, make_board, tmp_path, file_format, given_rate
):
    board = make_board(rate=RATE)
    board.fail_reads("IO", nth=40, count=2)
    path = tmp_path / f"r.{file_format}"
    rate = ["--rate", RATE] if given_rate else []
    done = run_cli(
        "record", board.test_serial, "-o", path, "--frames", 60 * BLOCK,
        "--samples-count", BLOCK, *rate,
    )  # fmt: skip
    assert done.status == cli.EXIT_OK, done.err
    with open_recording(path) as recording:
        assert recording.complete and recording.frames == 60 * BLOCK
        assert recording.channel_names == ["ch0", "ch1", "ch2", "ch3", "ch4"]
        assert recording.units == "counts"
        if given_rate:
            assert (recording.rate_hz, recording.rate_source) == (RATE, "given (--rate)")
        else:
            assert recording.rate_source == "measured from the blocks' host times"
            # By the host's arrival times, which a busy machine spreads: what the table says.
            assert recording.rate_hz == pytest.approx(measured_rate(recording.blocks), rel=1e-6)
            assert recording.rate_hz > 0
        table = recording.blocks
        last_rows = table["row"] + table["rows"] - 1
        for clock in ("wall", "monotonic"):
            # A block's last row is the moment its last byte came; earlier rows a period apart.
            stamps = recording.host_time_ns(last_rows, clock=clock)
            assert np.array_equal(stamps, table[f"last_byte_{clock}_ns"])
            firsts = recording.host_time_ns(table["row"], clock=clock)
            period = 1e9 / recording.rate_hz
            assert np.allclose(stamps - firsts, (table["rows"] - 1) * period, atol=1)
        gaps = recording.gaps
        assert [gap.row for gap in gaps] == table["row"][table["failed_reads"] > 0].tolist()
        assert sum(gap.losses["failed_reads"] for gap in gaps) == 2
        with pytest.raises(IndexError):
            recording.host_time_ns([recording.frames])
    if file_format == "h5":
        with h5py.File(path) as file:
            labels = [dim.label for dim in file["samples"].dims]
            assert labels == ["frame", "channel"]
            assert file["samples"].attrs["units"] == "counts"


def test_a_file_that_is_no_recording_is_refused(tmp_path):
    with h5py.File(tmp_path / "other.h5", "w") as file:
        file["data"] = np.zeros(3)
    with pytest.raises(ValueError, match="not a pykrv recording"):
        open_recording(tmp_path / "other.h5")
    with pytest.raises(FileNotFoundError):
        open_recording(tmp_path / "missing.npy")
