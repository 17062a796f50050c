"""Start-up of kestrum: version, thread pool and random seed."""

import kestrum

print("kestrum", kestrum.__version__)
kestrum.set_num_threads(2)
kestrum.set_seed(0)
kestrum.set_num_threads(0)
