// Build settings, fixed when the page is built (see vite.config.ts).

declare const __ORVANTA_SITE_HOST__: string;
declare const __ORVANTA_SUPPORT_EMAIL__: string;

/** Host of the product web site, where update checks look for releases. */
export const SITE_HOST: string = __ORVANTA_SITE_HOST__;
export const SUPPORT_EMAIL: string = __ORVANTA_SUPPORT_EMAIL__;
