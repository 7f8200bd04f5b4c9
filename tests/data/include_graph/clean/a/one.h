#pragma once
#include <vector>
#include "b/two.h"
