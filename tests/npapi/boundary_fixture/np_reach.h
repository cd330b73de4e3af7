// A front-end header that reaches past the API, for the boundary check's
// own test: the check must refuse it.
#pragma once
#include "plugin/plug_api.h"
  #  include <plugin/plug_context.h>
