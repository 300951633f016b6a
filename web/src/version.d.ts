/** The application's version, written into the page when it is built (web/package.json). */
declare const __CORVANE_VERSION__: string;
