"""What the stub was given, and how it is told to behave.

calls: (name, argument) per call, in order: ("SoanSolver", None), ("set_model", model dict),
("set_param", keyword dict), ("solve", None), ("free", None), ("GetQubits", None), ...
The dictionaries are recorded as given (the client's own objects), never copied.

behaviour keys (all optional):
  solve_errors  list: entry k (an exception or None) for the k-th solve call
  free_error    an exception every free raises
  init_error    an exception every SoanSolver() raises
  qubits        the list GetQubits returns instead of the optimum; or a function of the
                call's index k returning that list (None: the optimum)
  energy        the value GetEnergy returns instead of the optimum's energy; or a function of k
  time          the value GetTime returns (default 0.25 seconds); or a function of k
  block         solve prints "solving" and sleeps until interrupted (at most 30 s); "swallow":
                then it catches the KeyboardInterrupt and answers as usual
"""

calls = []
behaviour = {}
solves = 0


def reset():
    global solves
    calls.clear()
    behaviour.clear()
    solves = 0


def names():
    return [name for name, _ in calls]
