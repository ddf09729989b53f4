"""python3 -m ovsearch.dask: see ovsearch.dask."""

import sys

from ovsearch.dask.cli import main

sys.exit(main())
