"""``python3 -m pykrv_boards``: the ``pykrv`` command."""

import sys

from .cli import main

sys.exit(main())
