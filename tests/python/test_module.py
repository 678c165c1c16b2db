"""The module's namespace, its import behaviour and the type objects."""

import importlib
import sys
import weakref

import pytest

import keldra

HAVE_GC = 1 << 14
BASETYPE = 1 << 10
IMMUTABLETYPE = 1 << 8
DISALLOW_INSTANTIATION = 1 << 7
SEQUENCE = 1 << 5
MAPPING = 1 << 6

CLASSES = [keldra.Prediction, keldra.Engine, keldra.PredictionIterator]


def test_namespace_holds_only_the_three_classes():
    assert keldra.__all__ == ["Prediction", "Engine", "PredictionIterator"]
    assert keldra.__doc__ == ""
    public = {name for name in vars(keldra) if not name.startswith("__")}
    assert public == {"Prediction", "Engine", "PredictionIterator"}


def test_reimport_binds_the_same_class_objects():
    first = sys.modules.pop("keldra")
    try:
        second = importlib.import_module("keldra")
        assert second is not first
        assert second.__all__ == first.__all__
        for name in first.__all__:
            assert getattr(second, name) is getattr(first, name)
    finally:
        sys.modules["keldra"] = first


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_type_names_and_flags(cls):
    assert cls.__module__ == "keldra"
    assert cls.__qualname__ == cls.__name__
    assert repr(cls) == f"<class 'keldra.{cls.__name__}'>"
    assert cls.__flags__ & HAVE_GC
    assert not cls.__flags__ & (BASETYPE | IMMUTABLETYPE | SEQUENCE | MAPPING)
    assert bool(cls.__flags__ & DISALLOW_INSTANTIATION) == (cls is keldra.PredictionIterator)
    assert cls.__bases__ == (object,)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_class_objects_are_not_frozen(cls):
    cls.keldra_test_attribute = 1
    try:
        assert cls.keldra_test_attribute == 1
    finally:
        del cls.keldra_test_attribute


def test_prediction_iterator_has_no_constructor():
    with pytest.raises(TypeError, match="cannot create 'keldra.PredictionIterator' instances"):
        keldra.PredictionIterator()


def instances():
    engine = keldra.Engine(1, 2)
    return [
        keldra.Prediction([], [], [], [], []),
        engine,
        engine.stream(b"ACGT"),
    ]


@pytest.mark.parametrize("instance", instances(), ids=lambda i: type(i).__name__)
def test_instances_take_no_attributes_and_no_weak_references(instance):
    with pytest.raises(AttributeError):
        instance.extra = 1
    assert not hasattr(instance, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(instance)


@pytest.mark.parametrize("instance", instances()[:2], ids=lambda i: type(i).__name__)
def test_instances_are_unhashable(instance):
    assert type(instance).__hash__ is None
    with pytest.raises(TypeError):
        hash(instance)
    with pytest.raises(TypeError):
        {instance}


def test_docstrings_and_text_signatures():
    assert keldra.Prediction.__doc__ == "Locally optimal Z-DNA subsequences."
    assert keldra.Prediction.__text_signature__ == "(start, end, kdscore, sequence, conformation)"
    assert keldra.Engine.__text_signature__ == "(mindn, maxdn, threshold=0.0, wrap=False)"
    assert keldra.Engine.__doc__.splitlines() == [
        "Validated, immutable Keldra parameters.",
        "",
        "Window lengths are in dinucleotides. Only scores at least `threshold` are",
        "returned. `wrap` enables circular sequences. Instances can be shared across",
        "threads and pickled; each prediction call or iterator uses separate buffers.",
    ]
    assert keldra.Engine.predict.__text_signature__ == "($self, sequence)"
    assert keldra.Engine.stream.__text_signature__ == "($self, sequence, chunk=1024)"
    assert keldra.Engine.stream.__doc__ == (
        "Stream predictions for up to `chunk` start positions per chunk."
    )
    assert keldra.PredictionIterator.__doc__ == (
        "An iterator of prediction chunks, safe for concurrent consumers."
    )
    assert keldra.PredictionIterator.consume.__doc__ == (
        "Return all remaining predictions, or raise StopIteration if exhausted."
    )
    assert keldra.Engine.__reduce__.__text_signature__ == "($self)"
    assert keldra.Prediction.__reduce__.__text_signature__ == "($self)"


def test_stub_is_installed_beside_the_module():
    from pathlib import Path

    stub = Path(keldra.__file__).with_name("keldra.pyi")
    if not stub.exists():
        pytest.skip("module not installed from a wheel")
    text = stub.read_text()
    for name in keldra.__all__:
        assert f"class {name}" in text
