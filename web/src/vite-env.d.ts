/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_VELTRIN_TEST_BUILD?: string;
}
