#pragma once
// Breaks the layering on purpose: the layering check must report this file.

#include "core/runnable.h"
#include "runtime/uniString.h"
