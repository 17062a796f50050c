import logging
import threading
import warnings

import pytest

import kestrum  # noqa: F401  (sets up the "kestrum" logger)
import kestrum_testing as native

CATEGORIES = [(0, Warning), (1, DeprecationWarning), (2, FutureWarning), (3, PendingDeprecationWarning)]


@pytest.fixture(autouse=True)
def empty_backlogs():
    native.flush()
    assert native.backlog_sizes() == (0, 0)
    yield
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        native.flush()


def kestrum_records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "kestrum"]


def test_log_levels_reach_the_logger(caplog):
    for level, message in enumerate(["d", "i", "w", "e", "c"]):
        assert native.log(level, message) is True
    # The logger's own level INFO filters the debug message out.
    assert kestrum_records(caplog) == [("INFO", "i"), ("WARNING", "w"), ("ERROR", "e"), ("CRITICAL", "c")]
    caplog.clear()
    caplog.set_level(logging.DEBUG, logger="kestrum")
    native.log(0, "now")
    assert kestrum_records(caplog) == [("DEBUG", "now")]


@pytest.mark.parametrize("category, cls", CATEGORIES)
def test_warning_on_the_calling_thread(category, cls):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert native.warn(category, "héllo") is True
    assert [(type(w.message), str(w.message)) for w in caught] == [(cls, "héllo")]
    assert caught[0].filename == __file__


def test_worker_warnings_wait_for_the_next_flush():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert native.warn_on_worker(0, ["a", "b", "c"]) == [False, False, False]
        assert caught == []
        assert native.backlog_sizes() == (0, 3)
        assert native.flush() is True
    assert [str(w.message) for w in caught] == ["a", "b", "c"]
    assert native.backlog_sizes() == (0, 0)


def test_worker_warnings_come_before_the_next_calling_thread_warning():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        native.warn_on_worker(2, ["a", "b"])
        assert native.warn(1, "c") is True
    assert [(type(w.message), str(w.message)) for w in caught] == [
        (FutureWarning, "a"),
        (FutureWarning, "b"),
        (DeprecationWarning, "c"),
    ]


def test_worker_log_records_wait_for_the_next_flush(caplog):
    assert native.log_on_worker(2, ["x", "y"]) == [False, False]
    assert kestrum_records(caplog) == []
    assert native.flush() is True
    assert kestrum_records(caplog) == [("WARNING", "x"), ("WARNING", "y")]


@pytest.mark.parametrize("category, cls", CATEGORIES)
def test_warning_filter_error_raises_the_users_class(category, cls):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(cls) as info:
            native.warn(category, "stop")
    assert type(info.value) is cls and str(info.value) == "stop"
    assert native.backlog_sizes() == (0, 0)


def test_queued_warning_is_delivered_at_most_once_under_filter_error():
    native.warn_on_worker(0, ["a", "b", "c"])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(Warning, match="^a$"):
            native.flush()
    assert native.backlog_sizes() == (0, 2)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert native.flush() is True
    assert [str(w.message) for w in caught] == ["b", "c"]


def test_handler_that_logs_through_the_module_does_not_deadlock(caplog):
    class Reentrant(logging.Handler):
        fired = False

        def emit(self, record):
            if not self.fired:
                self.fired = True
                native.log(2, "inner")

    handler = Reentrant()
    logging.getLogger("kestrum").addHandler(handler)
    try:
        native.log(2, "outer")
    finally:
        logging.getLogger("kestrum").removeHandler(handler)
    assert kestrum_records(caplog) == [("WARNING", "outer"), ("WARNING", "inner")]


def test_concurrent_emitters_lose_and_repeat_nothing(caplog):
    def python_thread(name):
        for i in range(200):
            native.log(2, f"{name}-{i}")

    threads = [threading.Thread(target=python_thread, args=(f"t{k}",)) for k in range(3)]
    for t in threads:
        t.start()
    native.log_on_worker(2, [f"w-{i}" for i in range(200)])
    for t in threads:
        t.join()
    assert native.flush() is True
    messages = [m for _, m in kestrum_records(caplog)]
    assert len(messages) == 800 and len(set(messages)) == 800
    for prefix in ("t0", "t1", "t2", "w"):
        mine = [m for m in messages if m.startswith(prefix + "-")]
        assert mine == [f"{prefix}-{i}" for i in range(200)]


@pytest.fixture
def default_sinks():
    native.use_default_sinks()
    yield
    native.use_python_sinks()


def test_default_sinks_print_to_the_standard_streams(default_sinks, capfd):
    assert native.log(0, "quiet") is True
    assert native.log(1, "quiet") is True
    assert native.log(3, "boom") is True
    assert native.log(4, "worse") is True
    assert native.warn(1, "old") is True
    assert native.warn(2, "soon") is True
    assert native.warn(7, "other") is True
    out, err = capfd.readouterr()
    assert out == "[ERROR]: boom\n[CRITICAL]: worse\n"
    assert err == "DeprecationWarning: old\nFutureWarning: soon\nWARNING: other\n"
    with pytest.raises(ValueError, match="^invalid argument$"):
        native.log(7, "x")
