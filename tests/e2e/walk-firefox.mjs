// The walk in Firefox ESR (its own CTest entry, beside the Chromium suite).
import { walkIn } from './walk.mjs';

walkIn('firefox');
