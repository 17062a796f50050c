"""A stand-in for IPython's pretty printer that records every call, for the
_repr_pretty_ methods whose call sequence is part of their contract."""


class Recorder:
    """An IPython printer that records every call."""

    def __init__(self):
        self.calls = []

    def text(self, t):
        self.calls.append(("text", t))

    def breakable(self, *args):
        self.calls.append(("breakable",) + args)

    def group(self, *args):
        self.calls.append(("group",) + args)
        recorder = self

        class Group:
            def __enter__(self):
                recorder.calls.append(("enter",))

            def __exit__(self, *args):
                recorder.calls.append(("exit",) + args)

        return Group()
