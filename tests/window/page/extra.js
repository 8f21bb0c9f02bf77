// A second script of the page's own origin, loaded on demand by the tests.
"use strict";
window.extraLoaded = true;
