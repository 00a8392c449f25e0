/// <reference types="vite/client" />

/** The support address shown when the page fails; set when the page is built. */
declare const __SUPPORT_EMAIL__: string;
