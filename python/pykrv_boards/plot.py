"""The five channels of a run of frames as one picture (matplotlib, drawn off screen)."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import numpy.typing as npt


def plot_channels(
    frames: npt.NDArray[np.int16],
    path: str | Path,
    title: str,
    *,
    first_frame: int = 0,
    x_label: str = "frame",
) -> None:
    """Writes a PNG of ``frames`` ((n, 5) int16): one panel per channel, frame numbers on the
    shared x axis starting at ``first_frame``."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    x = np.arange(first_frame, first_frame + len(frames))
    fig, axes = plt.subplots(frames.shape[1], 1, sharex=True, figsize=(10, 8), squeeze=False)
    for channel, ax in enumerate(axes[:, 0]):
        ax.plot(x, frames[:, channel], linewidth=0.8)
        ax.set_ylabel(f"ch {channel}")
        ax.grid(alpha=0.3)
    axes[-1, 0].set_xlabel(x_label)
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)
