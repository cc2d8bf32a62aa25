"""``kvaro report``: one self-contained HTML page from the JSON documents of earlier runs."""

from __future__ import annotations

import argparse

from ._output import Context, Outcome, files_of, writes


def add_arguments(p: argparse.ArgumentParser) -> None:
    """The arguments of ``kvaro report``.

    Parameters
    ----------
    p : argparse.ArgumentParser
        The command's parser.
    """
    p.description = (
        "Write one HTML file from the JSON that kvaro commands wrote (--json): settings, results as "
        "tables, figures drawn again from the numbers (inline SVG), recording identities, verdicts, "
        "and the versions of kvaro and its libraries. The page loads nothing from elsewhere: it opens "
        "offline, and prints with a print style sheet."
    )
    p.add_argument("results", nargs="+", metavar="RESULT.json", help="documents written by kvaro ... --json")
    p.add_argument("-o", "--out", required=True, metavar="HTML", help="the page to write")
    p.add_argument("--title", default="kvaro report", help="the page's title (default %(default)r)")
    p.add_argument("--quiet", action="store_true", help="no report line")
    p.set_defaults(json=None)


@writes("The page ``kvaro report -o`` writes.")
def outputs(args: argparse.Namespace) -> list[tuple[str, str, bool]]:
    return files_of("--out", [args.out])


def run(args: argparse.Namespace, ctx: Context) -> Outcome:
    """Write the page.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed arguments.
    ctx : Context
        Where output goes.

    Returns
    -------
    Outcome
        ``result``: ``page`` and ``documents``.

    Raises
    ------
    KvaroError
        A file that is not a kvaro JSON document.
    """
    from kvaro.errors import KvaroError
    from kvaro.report import write_report

    try:
        write_report(args.results, args.out, args.title)
    except ValueError as e:
        raise KvaroError(str(e)) from None
    lines = [f"report of {len(args.results)} document(s) written to {args.out}"]
    return Outcome(
        "report", {"title": args.title}, {"page": args.out, "documents": args.results}, lines, None, [], [args.out]
    )
