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
        raise ImportError("tarvix_cf: the compiled library compiledtarvix is missing from " + directory)
    loader = ExtensionFileLoader(__name__, path)
    spec = spec_from_file_location(__name__, path, loader=loader, submodule_search_locations=[directory])
    module = loader.create_module(spec)
    if getattr(module, "__spec__", None) is None:
        module.__spec__ = spec
    sys.modules[__name__] = module
    # The import system reaches the package's submodule finder through its legacy
    # find_module and says so with an ImportWarning; under "-W error" that notice would
    # fail the import, so it alone is ignored while the package initialises.
    warnings.filterwarnings("ignore", r"CythonPackageMetaPathFinder\.find_spec\(\) not found", ImportWarning)
    notice_filter = warnings.filters[0]
    try:
        loader.exec_module(module)
    finally:
        if notice_filter in warnings.filters:
            warnings.filters.remove(notice_filter)
            getattr(warnings, "_filters_mutated", lambda: None)()


_load()
