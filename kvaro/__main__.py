"""``python -m kvaro``: the kvaro command."""

from kvaro.cli import main

raise SystemExit(main())
