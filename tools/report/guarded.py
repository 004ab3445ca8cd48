"""make stepthrough's report on guardedtally's records (to come)."""


def guarded(*args):
    raise NotImplementedError
