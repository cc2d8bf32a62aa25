"""``kvaro demo``: a complete receiver test through a synthetic recording (:mod:`kvaro.demo`)."""

from __future__ import annotations

import argparse

from ._options import output_options
from ._output import Context, Outcome


def add_arguments(p: argparse.ArgumentParser) -> None:
    """The arguments of ``kvaro demo``: :func:`kvaro.demo.add_arguments`'s.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    """
    from kvaro import demo

    p.description = demo.__doc__
    p.formatter_class = argparse.RawDescriptionHelpFormatter
    output_options(p)
    demo.add_arguments(p)
    # The demo's runs are short: no checkpoint, one chunk size.
    p.set_defaults(checkpoint=None, checkpoint_every=10.0, chunk=1 << 18)


def run(args: argparse.Namespace, ctx: Context) -> Outcome:
    """Run the demo.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.
    ctx : Context
        Where output goes; the demo takes ``stderr`` and ``figures``.

    Returns
    -------
    Outcome
        The demo's report.
    """
    from kvaro import demo

    s = demo.settings_of(args)
    demo.check(ctx.parser, s)
    r = demo.run(s, ctx.figures, ctx.stderr)
    return Outcome(r.command, r.settings, r.result, r.lines, r.recording, r.figures, r.outputs)
