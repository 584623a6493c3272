/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_QM_CHANNEL?: string;
  readonly VITE_QM_PRODUCTION_ORIGIN?: string;
}
