"""The main job, run against local fake peers once the historical road reaches Python.

For now it shows what the built library holds.
"""
import corvexa


def main() -> None:
    print(f"corvexa {corvexa.__version__}")
    print(corvexa.__doc__)


if __name__ == "__main__":
    main()
