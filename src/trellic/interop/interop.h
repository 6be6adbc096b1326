// The helpers every folder uses at the Python boundary: truthiness and text
// (`values.h`), checked C-API calls and raising a Python exception (`values.h`),
// scope-exit cleanup (`scope.h`), context managers (`context.h`), class
// references (`class_ref.h`), immortal statics (`values.h`) and reading a file
// without the interpreter lock (`files.h`).
#pragma once

#include "trellic/interop/class_ref.h"
#include "trellic/interop/context.h"
#include "trellic/interop/field.h"
#include "trellic/interop/files.h"
#include "trellic/interop/scope.h"
#include "trellic/interop/values.h"
