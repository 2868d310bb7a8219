# SPDX-License-Identifier: MIT
"""The chart of a run, as SVG: the cost per thread object, task or job against the limit."""
import math
import statistics
from xml.sax.saxutils import escape

from .results import (BATCH, JB, LIMITS, RAISED, THREADS, W, expand, fail, fmt, load, quartiles,
                      seconds)


def series(name, value, arguments=LIMITS):
    """Per argument: (x, benchmark, value of an entry); value is a counter in microseconds per
    thread object, or a function of the entry."""
    read = value if callable(value) else lambda entry: entry[value]
    return [(arg, expand(name, arg), read) for arg in arguments]

# The chart's series: (label, colour, dashed, points). A new series is one more line here.
SERIES = [
    ("pool", "#1f5fa8", False, series(W, "pool_us")),
    ("design floor", "#7a7a7a", True, series(W, "floor_us")),
    ("hand-written limit", "#c0392b", False, series(W, "hand_us")),
    ("pool, stack cache raised", "#1f9fa8", True, series(W + RAISED, "pool_us")),
    ("hand-written, stack cache raised", "#e08e45", True, series(W + RAISED, "hand_us")),
    ("pool, 64 KiB stacks", "#6a3d9a", True,
     series("BM_PoolStackSizes/limit:{arg}", "kib64_us", [16, 64])),
    ("std::async per job", "#b8860b", False, series("BM_PoolBesideAsync", "async_us", [0])),
    ("pool, callable jobs", "#8e44ad", True,
     series("BM_PoolTaskBesideThread/limit:{arg}", "task_us")),
    ("queue to long-lived threads (per task)", "#2e8b3a", False,
     series("BM_WorkQueue/threads:{arg}", lambda e: seconds(e) * 1e6 / BATCH, [4, 16])),
    ("jobs, kel's pool (burst of 20,000)", "#0b2e59", False, series(JB, "kel_us", THREADS)),
    ("jobs, asio's thread_pool (same)", "#d4419a", False, series(JB, "asio_us", THREADS)),
    ("jobs, std::async (same)", "#8c564b", True,
     series("BM_JobBurstAsync", "async_us", [0])),
]

WIDTH, HEIGHT, LEFT, RIGHT, TOP, BOTTOM = 820, 440, 70, 280, 40, 60


def nice(value, below):
    """The nearest of 1, 2, 5 times a power of ten below (or above) value."""
    steps = [10 ** math.floor(math.log10(value)) * step for step in (1, 2, 5, 10)]
    return max(s for s in steps if s <= value) if below else min(s for s in steps if s >= value)


def chart(paths):
    """Each point the median over the repetitions, its bar the quartiles. Both axes are
    logarithmic; "no limit" stands at 256, where a batch's thread objects all run at once."""
    runs, _ = load(paths)
    drawn = []
    for label, colour, dashed, wanted in SERIES:
        found = []
        for x, name, value in wanted:
            values = [value(entry) for entry in runs.get(name, {}).values()]
            if values:
                found.append((x or BATCH, statistics.median(values), *quartiles(values)))
        if found:
            drawn.append((label, colour, ' stroke-dasharray="6 4"' if dashed else "", found))
    if not drawn:
        fail("none of the charted benchmarks is in the results")
    values = [v for *_, found in drawn for point in found for v in point[1:] if v > 0]
    low, high = nice(min(values), True), nice(max(values), False)
    plot_w, plot_h = WIDTH - LEFT - RIGHT, HEIGHT - TOP - BOTTOM

    def px(x):
        return LEFT + 10 + math.log2(x) / math.log2(BATCH) * (plot_w - 20)

    def py(y):
        return TOP + plot_h - math.log10(y / low) / math.log10(high / low) * plot_h

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
           f'viewBox="0 0 {WIDTH} {HEIGHT}" font-family="sans-serif" font-size="12">',
           f'<rect width="{WIDTH}" height="{HEIGHT}" fill="white"/>',
           f'<text x="{LEFT}" y="22" font-size="14" font-weight="bold">'
           'Cost of one thread object or job against the limit</text>',
           f'<text x="{LEFT}" y="{HEIGHT - 2}" font-size="10" fill="#555555">One run on one '
           'machine: medians of the repetitions, bars from quartile to quartile; thread objects '
           f'in batches of {BATCH}, jobs in bursts of 20,000</text>']
    decade = 10 ** math.floor(math.log10(low))
    while decade <= high * 1.0001:
        for step in range(1, 10):
            y = decade * step
            if low * 0.9999 <= y <= high * 1.0001:
                out.append(f'<line x1="{LEFT}" x2="{LEFT + plot_w}" y1="{py(y):.1f}" '
                           f'y2="{py(y):.1f}" stroke="{"#cccccc" if step == 1 else "#eeeeee"}"/>')
                if step in (1, 2, 5):
                    out.append(f'<text x="{LEFT - 6}" y="{py(y) + 4:.1f}" text-anchor="end">'
                               f'{y:g}</text>')
        decade *= 10
    for limit in LIMITS:
        x = px(limit or BATCH)
        out.append(f'<line x1="{x:.1f}" x2="{x:.1f}" y1="{TOP}" y2="{TOP + plot_h}" '
                   f'stroke="#eeeeee"/><text x="{x:.1f}" y="{TOP + plot_h + 18}" '
                   f'text-anchor="middle">{limit or "no limit"}</text>')
    out.append(f'<rect x="{LEFT}" y="{TOP}" width="{plot_w}" height="{plot_h}" fill="none" '
               'stroke="#333333"/>')
    out.append(f'<text x="{LEFT + plot_w / 2:.1f}" y="{HEIGHT - 18}" text-anchor="middle">'
               'limit (threads running at once; for the queue and asio: its threads), log scale'
               '</text>')
    out.append(f'<text transform="translate(18 {TOP + plot_h / 2:.1f}) rotate(-90)" '
               'text-anchor="middle">microseconds per thread object, task or job, log scale</text>')
    for index, (label, colour, dash, found) in enumerate(drawn):
        path = " ".join(f"{px(x):.1f},{py(median):.1f}" for x, median, _, _ in found)
        out.append(f'<polyline points="{path}" fill="none" stroke="{colour}" '
                   f'stroke-width="2"{dash}/>')
        for x, median, lower, upper in found:
            out.append(f'<line x1="{px(x):.1f}" x2="{px(x):.1f}" y1="{py(lower):.1f}" '
                       f'y2="{py(upper):.1f}" stroke="{colour}"/>')
            out.append(f'<circle cx="{px(x):.1f}" cy="{py(median):.1f}" r="3.5" fill="{colour}">'
                       f'<title>{escape(label)}: {fmt(median)} us</title></circle>')
        y, x = TOP + 10 + index * 22, LEFT + plot_w + 16
        out.append(f'<line x1="{x}" x2="{x + 26}" y1="{y}" y2="{y}" stroke="{colour}" '
                   f'stroke-width="2"{dash}/><text x="{x + 32}" y="{y + 4}">{escape(label)}</text>')
    return "\n".join(out + ["</svg>"]) + "\n"
