export const ENTRY_SCRIPT: string;
export const ENTRY_CSS: string;
export const VIEW_CHUNKS: Record<string, string>;
export const FONT_SOURCE: string;
export const fontAssetName: (hash16: string) => string;
export const ENTRY_SCRIPT_LIMIT: number;
export const SHELL: string;
