import corvexa


def test_module_imports_without_network_work():
    assert corvexa.__version__ == "0.5.0"
    assert "Velquor" in corvexa.__doc__
