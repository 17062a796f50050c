from pysoan import control


def _scripted(name, key, default):
    """The behaviour's value for `key` (a function of the call's index k: its result), else `default`."""
    k = control.names().count(name)
    control.calls.append((name, None))
    value = control.behaviour.get(key, default)
    if callable(value):
        value = value(k)
    return default if value is None else value


def GetQubits(answer):
    return _scripted("GetQubits", "qubits", answer.qubits)


def GetEnergy(answer):
    return _scripted("GetEnergy", "energy", answer.energy)


def GetTime(answer):
    return _scripted("GetTime", "time", 0.25)
