"""Pieces of the pytest fixtures of the daemons' test folders."""


def call_failed(request):
    """True when the test's call phase failed (tests/conftest.py records
    each phase's report on the test item)."""
    rep = getattr(request.node, "rep_call", None)
    return rep is not None and rep.failed


def factory(request, build, show=None, close=None):
    """The body of a factory fixture (use with `yield from`): yields
    make(**kw), which builds one thing with build(**kw) and keeps it; after
    the test show(thing) prints its output when the test failed, then
    close(thing) ends it."""
    made = []

    def make(**kw):
        thing = build(**kw)
        made.append(thing)
        return thing
    yield make
    failed = call_failed(request)
    for thing in made:
        if failed and show is not None:
            show(thing)
        if close is not None:
            close(thing)


def show_text(title, text, tail=8000):
    print("---- %s ----" % title)
    print(text[-tail:])
