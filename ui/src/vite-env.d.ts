/// <reference types="vite/client" />
declare const __TQ_DIAGNOSTICS_BASE__: string;
declare const __TQ_ARCH__: string;
