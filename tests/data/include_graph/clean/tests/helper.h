// Left out of the product: were it counted, it would close a circle and hold most lines.
#pragma once
#include "a/one.h"



















