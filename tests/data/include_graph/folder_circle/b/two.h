#pragma once
#include "a/three.h"
