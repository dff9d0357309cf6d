"""Sequences as a user's own classes may be made, for the calls that take a sequence."""


class Listed:
    """A sequence by `__getitem__` and `__len__` alone, as a user's class may be."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]
