# The package module lives in the compiled library: have the extension loader create
# it from that file (entry PyInit_tarvix_cf) as a package and run its initialisation.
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
    global _package
    _package = module


def __getattr__(name):
    """The names of the package, for a thread that holds this module in its place: one
    that imported the package while this file ran found this module in sys.modules,
    waited for the package, and then still has this module. Until the package is
    complete (and after a failed import) there is nothing here, and the import system
    looks for a submodule of that name, which imports the package again."""
    package = globals().get("_package")
    if package is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return getattr(package, name)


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


_load()
