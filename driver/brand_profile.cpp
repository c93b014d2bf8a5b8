#include "driver/brand_profile.h"

BrandProfile gBrandProfile;
