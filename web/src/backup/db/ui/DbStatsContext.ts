import { createContext } from 'react';

// The backup page's notice that makes the root refresh the dashboard figures; the tab takes no props.
export const DbStatsChangedContext = createContext<(() => void) | undefined>(undefined);
