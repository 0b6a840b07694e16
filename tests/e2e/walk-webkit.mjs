// The walk in WebKitGTK, under Xvfb (its own CTest entry, beside the Chromium suite).
import { walkIn } from './walk.mjs';

walkIn('webkit');
