"""The draw of one categorical value written out, for the tests' own runs of the steps."""
import random

import numpy as np


def categorical_ends(low, high):
    """The ends a categorical value is drawn between: a float end holding a whole number
    as its int, and integer ends in reverse order swapped."""
    if isinstance(low, (float, np.floating)) and low.is_integer():
        low = int(low)
    if isinstance(high, (float, np.floating)) and high.is_integer():
        high = int(high)
    if isinstance(low, (int, np.integer)) and isinstance(high, (int, np.integer)) and low > high:
        low, high = high, low
    return low, high


def randint(low, high):
    return random.randint(*categorical_ends(low, high))


def draw_for(feature_type):
    """The draw of a feature of this type: randint for a categorical one, else uniform."""
    return randint if feature_type == "categorical" else random.uniform
