import os

# Before anything else: the parent may end while the rest loads, and then getppid()
# names whoever adopted this process.
PARENT = os.getppid()

import sys  # noqa: E402

from tarnwell_standin.server import main  # noqa: E402

main(sys.argv[1:], parent=PARENT)
