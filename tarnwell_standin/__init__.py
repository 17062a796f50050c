"""A local stand-in of the hosted annealing service that TarnwellClient talks
to: the service's paths, checks and answers, solved by exact enumeration for
up to 16 variables and by simulated annealing beyond.

    python3 -m tarnwell_standin            # a free port; prints its url; Ctrl+C stops it
    python3 -m tarnwell_standin --port N   # port N

The tests run the same code as their fake service (tests/fakes/tarnwell_service.py),
with scripted answers and request records added.
"""
