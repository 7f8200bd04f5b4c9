#include "b/two.h"
