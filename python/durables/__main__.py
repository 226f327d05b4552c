"""``python3 -m durables``: the durables command (see durables.cli)."""

import sys

from .cli import main

sys.exit(main())
