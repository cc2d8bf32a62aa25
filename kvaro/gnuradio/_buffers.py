"""How much of the stream each block asks GNU Radio to hand it per call.

A Python block pays a fixed cost on every call (tens of microseconds for the interpreter and
the buffer views), and GNU Radio's default buffers hold about 8192 complex items, so a call
gets 4096 at a time. GNU Radio makes the buffer in front of a block at least twice the block's
history, so each block asks for a long history (and skips it: it has seen those items) and a
long output buffer of its own: a call then takes up to that many items.
"""

from __future__ import annotations

from typing import Any

__all__ = ["ITEMS", "ask_for_long_buffers", "new_items"]

#: Items per call that the buffers allow.
ITEMS = 1 << 16


def ask_for_long_buffers(block: Any, outputs: bool) -> None:
    """Set ``block``'s history (and the size of its output buffers, when it has outputs) to
    :data:`ITEMS`; call before the block is connected.

    Parameters
    ----------
    block : gr.basic_block
        The block, from its constructor.
    outputs : bool
        Whether it has stream outputs.
    """
    block.set_history(ITEMS)
    if outputs:
        block.set_min_output_buffer(ITEMS)


def new_items(items: Any) -> Any:
    """The items of one input that the block has not seen: those after the history.

    Parameters
    ----------
    items : numpy.ndarray
        ``input_items[k]`` of a work call.

    Returns
    -------
    numpy.ndarray
        A view.
    """
    return items[ITEMS - 1 :]
