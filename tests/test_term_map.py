"""A term map on its own, against an ordered dict that adds a term as a polynomial does: scripts of
additions into two maps, one of which comes to share the other's terms, around the sizes where a map
starts to keep an index and grows it; the room after a vector's last term that threads build terms
in, handed to the vector built, partly built, or not at all; and a key's ids edited across the size
where they leave the key for the heap, against lists."""

import random

import pytest

import kestrum_testing as native

TOLERANCE = 1e-10


class Oracle:
    """Terms in order; a sum within the tolerance erases its term, the last one moving into the gap."""

    def __init__(self, terms=()):
        self.terms = [list(t) for t in terms]

    def add(self, key, c):
        for k, term in enumerate(self.terms):
            if term[0] == key:
                total = term[1] + c
                if total <= TOLERANCE and total + TOLERANCE >= 0:
                    last = self.terms.pop()
                    if k < len(self.terms):
                        self.terms[k] = last
                else:
                    term[1] = total
                return
        self.terms.append([key, c])

    def position(self, key):
        return next((k for k, t in enumerate(self.terms) if t[0] == key), -1)


def script(seed, first, then, keys, share="share"):
    """`first` additions into a, a's terms shared with b (`share`: "share", or "view" of a copy of them),
    then `then` additions into either, some of them cancelling a term."""
    rng = random.Random(seed)
    pool = [tuple(sorted(rng.sample(range(40), rng.randint(0, 5)))) for _ in range(keys)]
    steps = []
    for _ in range(first):
        steps.append(("a", rng.choice(pool), rng.choice([1.0, -1.0, 0.5, 2.0])))
    steps.append(("b", None, share))
    for _ in range(then):
        steps.append((rng.choice("ab"), rng.choice(pool), rng.choice([1.0, -1.0, 0.5, -0.5])))
    return steps


def run(steps):
    oracles = {"a": Oracle(), "b": Oracle()}
    native_steps = []
    for name, key, action in steps:
        if key is None:
            if action in ("share", "view"):
                other = "a" if name == "b" else "b"
                oracles[name] = Oracle(oracles[other].terms)
            native_steps.append((name, None, action))
        else:
            oracles[name].add(key, action)
            native_steps.append((name, list(key), repr(action)))
    a, b, found = native.term_map_script(native_steps)
    keys = [key for _, key, _ in steps if key is not None]
    expected_found = [(oracles["a"].position(k), oracles["b"].position(k)) for k in keys]
    as_lists = lambda terms: [(tuple(ids), c) for ids, c in terms]  # noqa: E731
    return (as_lists(a), as_lists(b), found), (
        [(k, c) for k, c in oracles["a"].terms], [(k, c) for k, c in oracles["b"].terms], expected_found)


# Key counts around a small map's scan (8 terms) and the index's first growths; sharing before and after
# the source has an index. A map reading another's terms in place copies them at its first change.
@pytest.mark.parametrize("first, then, keys", [(0, 10, 4), (1, 20, 6), (3, 20, 6), (8, 20, 9), (9, 40, 12), (40, 200, 30),
                                               (300, 600, 120)])
@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("share", ["share", "view"])
def test_maps_sharing_terms_change_apart(seed, first, then, keys, share):
    got, expected = run(script(seed, first, then, keys, share))
    assert got == expected


@pytest.mark.parametrize("then", [0, 30])
def test_a_copy_of_a_viewing_map_is_read_alike(then):
    # b reads a copy of a's terms in place; a then reads a copy of b, which holds terms of its own.
    steps = script(5, 40, 0, 30, "view") + [("a", None, "view")] + script(6, 0, then, 30)[1:]
    got, expected = run(steps)
    assert got == expected


@pytest.mark.parametrize("deferred", ["a", "b"])
def test_a_deferred_index_survives_sharing(deferred):
    # A map remade from distinct terms builds its index on the first look-up, whichever map shares it.
    steps = script(7, 60, 0, 40)
    steps.insert(len(steps) - 1, ("a", None, "distinct"))
    steps.append((deferred, None, "distinct"))
    steps += script(8, 0, 80, 40)[1:]
    got, expected = run(steps)
    assert got == expected


HEAP_KEY = (0, 1, 2, 3, 4)


@pytest.mark.parametrize("before, room, built, finish", [
    (0, 5, 5, True),
    (3, 5, 5, True),
    (3, 5, 2, True),
    (3, 5, 0, True),
    (3, 5, 4, False),
    (0, 1000, 1000, True),
])
def test_room_after_the_last_term(before, room, built, finish):
    terms = native.unbuilt_terms(before, room, built, finish)
    expected = [(HEAP_KEY + (5 + k,), 1.0 + k) for k in range(before)]
    if finish:
        expected += [(HEAP_KEY + (5 + before + k,), -1.0 - k) for k in range(built)]
    assert [(tuple(ids), c) for ids, c in terms] == expected


def key_ids_steps(seed, steps):
    """A random script of edits of two keys' ids, most of them near the size where the ids leave the
    key, and the two lists it should leave after each step."""
    rng = random.Random(seed)
    keys = {"a": [], "b": []}
    script, expected = [], []
    for _ in range(steps):
        name = rng.choice("ab")
        key, other = keys[name], keys["b" if name == "a" else "a"]
        # Ids near the top read as the key's form where a fourth id lies in place.
        ids = [rng.choice([rng.randrange(100), rng.randrange(2**32), 2**32 - 1 - rng.randrange(20)])
               for _ in range(rng.choice([0, 1, 2, 3, 3, 4, 4, 5, 9]))]
        at, end = sorted(rng.randint(0, len(key)) for _ in range(2))
        action = rng.choice(["push", "push", "pop", "assign", "assign_inside", "insert", "fill", "erase",
                             "resize", "reserve", "clear", "sort", "copy", "move", "copy_made", "move_made"])
        if action == "pop" and not key:
            action = "push"
        numbers = {"push": ids[:1] or [7], "assign": ids, "assign_inside": [at, end], "insert": [at, *ids],
                   "fill": [at, len(ids), 2**32 - 1], "erase": [at, end], "resize": [len(ids)],
                   "reserve": [len(ids) + 4]}.get(action, [])
        if action == "push":
            key.append(numbers[0])
        elif action == "pop":
            key.pop()
        elif action == "assign":
            key[:] = ids
        elif action == "assign_inside":
            key[:] = key[at:end]
        elif action == "insert":
            key[at:at] = ids
        elif action == "fill":
            key[at:at] = [2**32 - 1] * len(ids)
        elif action == "erase":
            del key[at:end]
        elif action == "resize":
            key[:] = (key + [0] * len(ids))[:len(ids)]
        elif action in ("copy", "copy_made"):
            key[:] = other
        elif action in ("move", "move_made"):
            key[:] = other
            other.clear()
        elif action == "clear":
            key.clear()
        elif action == "sort":
            key.sort()
        script.append((name, action, numbers))
        expected.append((list(keys["a"]), list(keys["b"])))
    return script, expected


@pytest.mark.parametrize("seed", range(6))
def test_key_ids_edited_across_the_inline_size(seed):
    script, expected = key_ids_steps(seed, 400)
    assert native.key_ids_script(script) == expected
