# The package module lives in the compiled library: have the extension loader create
# it from that file (entry PyInit_tarvix_cf) as a package and run its initialisation.
#
# A thread that imports one of the package's submodules while another thread runs this file
# finds the package in sys.modules already, so the import system does not make it wait for
# the package: it would look the submodule up at once, before the package has put its
# submodule finder in place. So before it loads anything this file takes the import locks of
# the package's submodules, held until the package is complete, or has failed and is out of
# sys.modules: such a thread waits on the submodule's lock, then finds the submodule in
# sys.modules or imports the package again itself. A thread that starts importing a submodule
# after the import system has put this module in sys.modules but before this file has taken
# those locks is not held back: it fails with ModuleNotFoundError (see the README).


def __getattr__(name):
    """A thread that imported the package while this file ran found this module in
    sys.modules and gets it back as soon as the package's import lock is let go, which can
    happen before the package is complete. A name missing here is read from the module that
    importing the package gives now: the finished package or, after a failed import, a new
    attempt, which fails the same way or succeeds. Defined first, so that no thread is ever
    handed this module without it."""
    import importlib

    package = importlib.import_module(__name__)
    if getattr(package, "__dict__", None) is globals():
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return getattr(package, name)


def _lock_depth(lock):
    """How often its owner holds one of the import system's module locks (a count up to
    3.11, a list from 3.12)."""
    count = lock.count
    return count if isinstance(count, int) else len(count)


def _free_stuck_guard(lock):
    """A module lock guards its own state with a lock of its own, its guard. When one of
    the import system's "with" blocks on the guard fails as it leaves (an allocation failing,
    memory exhausted), the guard stays taken for good: by this thread from 3.12 on, where it
    is reentrant and knows its owner, by nobody before. Every later acquire or release of
    the module lock would then wait forever, so this thread, which never holds a guard when
    it calls this, lets it go. A guard taken by another thread is taken for a moment only:
    it is waited for first."""
    guard = lock.lock
    if hasattr(guard, "_is_owned"):
        while guard._is_owned():
            guard.release()
    elif guard.locked():
        guard.acquire(timeout=1.0)
        guard.release()


def _acquire_module_lock(lock, held):
    """Takes one of the import system's module locks for this thread and records it in
    `held` with the depth this thread then holds it at, which may be more than one: the
    thread running this file can be importing that submodule itself. An acquire that fails
    after taking the lock (as it leaves its guard) leaves it recorded."""
    from _thread import get_ident

    depth = _lock_depth(lock) + 1 if lock.owner == get_ident() else 1
    held.append((lock, depth))
    try:
        lock.acquire()
    except BaseException:
        if not (lock.owner == get_ident() and _lock_depth(lock) == depth):
            held.pop()
        raise


def _release_module_lock(lock, depth):
    """Gives up this thread's hold on one lock taken by _acquire_module_lock, unless an
    earlier attempt that failed gave it up already. Depth 0 stands for a lock this file does
    not release (the package's own): only its guard is freed."""
    from _thread import get_ident

    _free_stuck_guard(lock)
    if depth and lock.owner == get_ident() and _lock_depth(lock) == depth:
        lock.release()


def _release_module_locks(held):
    """Gives up the locks in `held`, the latest first. A lock leaves the list only once it is
    given up, so after a failure (of a release, of an allocation) a second call releases
    what the first left."""
    while held:
        lock, depth = held[-1]
        _release_module_lock(lock, depth)
        held.pop()


def _hold_submodule_locks(package, held):
    """Takes the import locks of the package's submodules for this thread, which holds the
    package's own lock already, and records them in `held`, after the package's own lock.
    Returns whether another thread completed the package meanwhile (this file then has
    nothing left to do).

    The import system takes a submodule's lock before its package's: a thread importing a
    submodule of a package that is not in sys.modules holds the submodule's lock while it
    waits for the package, and this thread's acquire of that lock fails with the import
    system's _DeadlockError. This thread then lets that thread have the package first: it
    takes this module out of sys.modules, releases the package's lock and waits, holding
    none of these locks, until that thread's import is over. Then it takes the package's
    lock again and finds the package complete, or goes on itself.

    This thread takes the same locks again when it imports the submodules; they are
    reentrant, so it never waits on itself."""
    import sys
    from _thread import get_ident
    from importlib import _bootstrap

    this_module = sys.modules.get(package)
    package_lock = _bootstrap._get_module_lock(package)
    # Run by the import system, this thread holds the package's lock; otherwise it has
    # nothing to let go of.
    holds_the_package = this_module is not None and package_lock.owner == get_ident()
    locks = [_bootstrap._get_module_lock(package + "." + name) for name in ("compiledtarvix", "cfr_helper")]
    while True:
        # The imports of the package's body lock and unlock the package's own lock too, and
        # the import system releases it after this file: its guard is freed at the end.
        held.append((package_lock, 0))
        try:
            for lock in locks:
                _acquire_module_lock(lock, held)
            return False
        except _bootstrap._DeadlockError:
            if not holds_the_package:
                raise
        _release_module_locks(held)
        if sys.modules.get(package) is this_module:
            del sys.modules[package]
        package_lock.release()
        try:
            _acquire_module_lock(lock, held)
            _release_module_locks(held)
        finally:
            package_lock.acquire()
        if package in sys.modules:
            return True
        sys.modules[package] = this_module


def _load():
    import os
    import sys
    import warnings
    from importlib.machinery import EXTENSION_SUFFIXES, ExtensionFileLoader
    from importlib.util import spec_from_file_location

    directory = os.path.dirname(os.path.abspath(__file__))
    for suffix in EXTENSION_SUFFIXES:
        path = os.path.join(directory, "compiledtarvix" + suffix)
        if os.path.exists(path):
            break
    else:
        raise ImportError(
            "tarvix_cf: the compiled library compiledtarvix is missing from " + directory + ". "
            "If this is the source folder of tarvix_cf (the folder you started Python in, or an "
            "entry of sys.path, holds it), it shadows the installed package: start Python from "
            "another folder, or build the library in place with scripts/dev-build."
        )
    if sys.version_info >= (3, 12):
        _install_submodule_hook(directory)
    loader = ExtensionFileLoader(__name__, path)
    spec = spec_from_file_location(__name__, path, loader=loader, submodule_search_locations=[directory])
    module = loader.create_module(spec)
    if getattr(module, "__spec__", None) is None:
        module.__spec__ = spec
    # Up to 3.11 the import system reaches the package's submodule finder through its
    # legacy find_module and says so with an ImportWarning; under "-W error" that notice
    # would fail the import, so it alone is ignored while the package initialises.
    warnings.filterwarnings("ignore", r"CythonPackageMetaPathFinder\.find_spec\(\) not found", ImportWarning)
    notice_filter = warnings.filters[0]
    # The import system hands a module found in sys.modules to another thread at once
    # unless its spec says it is initialising; then that thread first waits for this
    # package's import lock, which the import running this file holds until the end.
    # So the flag is set before the module goes into sys.modules, and cleared only once
    # the module is complete or out of sys.modules again, as the import system does.
    module_spec = module.__spec__
    module_spec._initializing = True
    try:
        sys.modules[__name__] = module
        loader.exec_module(module)
    except BaseException:
        if sys.modules.get(__name__) is module:
            del sys.modules[__name__]
        raise
    finally:
        module_spec._initializing = False
        if notice_filter in warnings.filters:
            warnings.filters.remove(notice_filter)
            getattr(warnings, "_filters_mutated", lambda: None)()


def _install_submodule_hook(directory):
    """From 3.12 on, the import system asks meta-path finders through find_spec only, and
    the package's submodule finder offers find_module alone. A path hook for the package
    directory wraps the directory's usual finder and, for a name the directory does not
    hold, asks the submodule finders in sys.meta_path in order, as earlier interpreters
    did. Installed once per process; it outlives sys.path_importer_cache.clear()."""
    import sys
    from importlib.util import spec_from_loader

    marker = "_tarvix_cf_directory"
    if any(getattr(hook, marker, None) == directory for hook in sys.path_hooks):
        return

    class SubmoduleFinder:
        def __init__(self, inner):
            self._inner = inner

        def find_spec(self, fullname, target=None):
            spec = self._inner.find_spec(fullname, target) if self._inner is not None else None
            if spec is not None:
                return spec
            for finder in list(sys.meta_path):
                kind = type(finder)
                if kind.__name__ == "CythonPackageMetaPathFinder" and kind.__module__ == "tarvix_cf.compiledtarvix":
                    loader = finder.find_module(fullname, [directory])
                    if loader is not None:
                        return spec_from_loader(fullname, loader)
            return None

        def invalidate_caches(self):
            if self._inner is not None and hasattr(self._inner, "invalidate_caches"):
                self._inner.invalidate_caches()

        def __getattr__(self, name):
            if self._inner is None:
                raise AttributeError(name)
            return getattr(self._inner, name)

    def hook(path):
        if path != directory:
            raise ImportError("only the tarvix_cf package directory", path=path)
        inner = None
        for other in sys.path_hooks:
            if other is hook:
                continue
            try:
                inner = other(path)
            except ImportError:
                continue
            break
        return SubmoduleFinder(inner)

    setattr(hook, marker, directory)
    sys.path_hooks.insert(0, hook)
    # A finder cached for the directory before the hook existed would bypass it.
    sys.path_importer_cache.pop(directory, None)


_submodule_locks = []
try:
    try:
        if not _hold_submodule_locks(__name__, _submodule_locks):
            _load()
    except BaseException:
        # Out of sys.modules before the locks go: a waiting thread then imports the package
        # again instead of looking in this failed one.
        import sys

        if getattr(sys.modules.get(__name__), "__dict__", None) is globals():
            del sys.modules[__name__]
        del sys
        raise
    finally:
        _release_module_locks(_submodule_locks)
finally:
    # A lock leaves the list only once it is given up: should the release above fail (a
    # release, an allocation, at any point), this gives up what it left, so that no thread
    # waits for those locks for good.
    _release_module_locks(_submodule_locks)
