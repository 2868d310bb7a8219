# SPDX-License-Identifier: MIT
"""What a reader's key must hold of an image of kel_places_fixture (PlacesFixture.cpp): each
of its five pools, found where no frame holds it as a pool, a pointer or a reference, and
named by what holds it. Debugger-neutral: both readers' tests hold their keys to it."""

# (name, [(storage, function, variable, how), ...]) of each pool, in the order of the key.
HOLDER = "(anonymous namespace)::holdAndAbort"
POOLS = {
    "OwnedPool": [("frame", HOLDER, "owned", "through a pointer")],
    "MemberPool": [("frame", HOLDER, "local.pool", "by value")],
    "FunctionPool": [("static", None, "(anonymous namespace)::functionPool()::pool",
                      "by value")],
    "GlobalPool": [("static", None, "g_service.pool", "by value")],
    "HeapPool": [("static", None, "g_holder->pool", "through a pointer")],
}


def differences(key):
    """What the key says otherwise than the fixture holds: [text, ...], empty when it finds
    every pool, each once, where it is, with its one running thread object."""
    wrong = []
    if (key["complete"], key["problems"]) != (True, []):
        wrong.append("complete %s, problems %s" % (key["complete"], key["problems"]))
    found = {}
    for pool in key["pools"]:
        if pool["name"] in found:
            wrong.append("pool %s found twice" % pool["name"])
        found[pool["name"]] = pool
    if sorted(found) != sorted(POOLS):
        wrong.append("pools %s, expected %s" % (sorted(found), sorted(POOLS)))
    lwps = {thread["lwp"] for thread in key["threads"]}
    for name, places in POOLS.items():
        pool = found.get(name)
        if pool is None:
            continue
        got = [(place["storage"], place["function"], place["variable"], place["how"])
               for place in pool["places"]]
        if got != places:
            wrong.append("pool %s: places %s, expected %s" % (name, got, places))
        if (pool.get("error"), pool["limit"], pool["counts"]) != \
                (None, 1, {"running": 1, "pending": 0, "finished": 0}):
            wrong.append("pool %s: %r" % (name, pool))
        elif [(entry["type"], entry["lwp"] in lwps) for entry in pool["threads"]] != \
                [("PlacedThread", True)]:
            wrong.append("pool %s: threads %r" % (name, pool["threads"]))
    return wrong
