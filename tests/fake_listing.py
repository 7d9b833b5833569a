"""The fake programs' --list-settings (tests/fake_ffnn.py,
tests/fake_study_ffnn.py): the real program's listing, or on demand a
malformed one that the tools must refuse."""
import json
import sys


def print_listing(settings, mode):
    """Prints SETTINGS as the listing, or with MODE one the tools must refuse:
    reversed (rule 1's range of eta low above high), text-low (a text
    where its low belongs), text-default (eta's default a text), endless
    (it never ends), not-a-list (a JSON object). Returns 0."""
    eta = next(s for s in settings if s["name"] == "eta")
    rule = next(s for s in settings if s["name"] == "rule")
    momentum = next(c for c in rule["choices"] if c["value"] == 1)
    ranged = next(c for c in momentum["coefficients"] if c["name"] == "eta")
    if mode == "reversed":
        ranged["low"], ranged["high"] = ranged["high"], ranged["low"]
    elif mode == "text-low":
        ranged["low"] = "0.001"
    elif mode == "text-default":
        eta["default"] = "small"
    elif mode == "endless":
        sys.stdout.write("[")
        while True:
            sys.stdout.write(json.dumps(eta) + ",")
    elif mode == "not-a-list":
        settings = {"settings": settings}
    print(json.dumps(settings, indent=2))
    return 0
